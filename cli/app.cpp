#include "cli/app.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <csignal>

#include "cli/command_line.hpp"
#include "cli/console.hpp"
#include "cli/vm_root.hpp"
#include "common/descriptor_limit.hpp"

namespace tarnel::cli {
namespace {

constexpr int failure_status = 1;

common::Result<int> run_command(const ParsedCommand& command) {
  auto vm_root = resolve_vm_root(command.vm_root);
  if (!vm_root) return std::unexpected(vm_root.error());
  // The client is single-threaded: every request and the Ctrl+C listener share this loop.
  boost::asio::io_context io(1);
  auto status = boost::asio::co_spawn(
      io, command.action(Invocation{.vm_root = std::move(*vm_root), .json = command.json}),
      boost::asio::use_future);
  io.run();
  return status.get();
}

}  // namespace

int run(int argc, char** argv) {
  // A reader that goes away (`tarnel container logs -f web | head`) must show up as a failed
  // write with its error, not end the client silently.
  std::signal(SIGPIPE, SIG_IGN);
  common::raise_descriptor_limit();
  CommandLine command_line;
  auto parsed = command_line.parse(argc, argv);
  if (const auto* status = std::get_if<int>(&parsed)) return *status;
  const auto status = run_command(std::get<ParsedCommand>(parsed));
  if (status) return *status;
  (void)write_stderr("tarnel: " + status.error().message() + "\n");
  return failure_status;
}

}  // namespace tarnel::cli
