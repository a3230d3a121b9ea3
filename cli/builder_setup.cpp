#include "cli/builder_setup.hpp"

#include <signal.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "api/build.hpp"
#include "cli/docker_start.hpp"
#include "common/deadline.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"

namespace tarnel::cli {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

// Per stream of one set-up command; Buildx says little, so more means something is wrong.
constexpr std::size_t output_limit = 131072;
constexpr auto setup_time_limit = std::chrono::seconds(30);

struct SetupRun {
  int status = 0;
  std::string out;
  std::string err;
};

// Reads `pipe` to its end. More than the limit stops the reading of both pipes (cancelling
// `other`), so that a program blocked on a full pipe cannot hold the set-up until its deadline.
asio::awaitable<bool> read_limited(stream_descriptor& pipe, std::string& text,
                                   stream_descriptor& other) {
  std::array<char, 8192> chunk;
  for (;;) {
    auto [error, count] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (text.size() + count > output_limit) {
      other.cancel();
      co_return false;
    }
    text.append(chunk.data(), count);
    if (error) co_return true;
  }
}

asio::awaitable<common::Result<SetupRun>> collect(common::Child& child, bool& exited) {
  using namespace asio::experimental::awaitable_operators;
  SetupRun run;
  auto [out_whole, err_whole] =
      co_await (read_limited(child.stdout_pipe(), run.out, child.stderr_pipe()) &&
                read_limited(child.stderr_pipe(), run.err, child.stdout_pipe()));
  if (!out_whole || !err_whole) co_return common::fail("Builder setup output too large");
  auto status = co_await child.wait();
  if (!status) co_return std::unexpected(status.error());
  exited = true;
  run.status = *status;
  co_return run;
}

asio::awaitable<common::Result<SetupRun>> run_setup_command(const std::filesystem::path& vm_root,
                                                            std::vector<std::string> arguments) {
  auto options = api::docker(vm_root, std::move(arguments));
  options.pipe_stdout = options.pipe_stderr = true;
  auto child = start_docker(co_await asio::this_coro::executor, options);
  if (!child) co_return std::unexpected(child.error());
  bool exited = false;
  auto run = co_await common::with_deadline(collect(*child, exited), setup_time_limit);
  if (run && *run) co_return std::move(**run);
  // The group first, so that what the command started ends with it; leaving this scope then
  // kills whatever is left.
  if (!exited) ::kill(-child->pid(), SIGTERM);
  if (!run) co_return common::fail("Builder setup timed out");
  co_return std::unexpected(run->error());
}

}  // namespace

asio::awaitable<common::Result<void>> set_up_builder(std::filesystem::path vm_root) {
  const std::string endpoint = api::builder_endpoint(vm_root);
  const std::vector<std::string> inspect = {"buildx", "inspect", std::string(api::builder_name)};
  auto found = co_await run_setup_command(vm_root, inspect);
  if (!found) co_return std::unexpected(found.error());
  if (found->status == 0) co_return api::validate_builder(common::utf8_lossy(found->out), endpoint);

  // Named: g++ 12 cannot keep a braced list alive across co_await.
  std::vector<std::string> create = {
      "buildx",   "create", "--name",       std::string(api::builder_name),
      "--driver", "remote", "--driver-opt", "default-load=true",
      endpoint};
  auto created = co_await run_setup_command(vm_root, std::move(create));
  if (!created) co_return std::unexpected(created.error());
  found = co_await run_setup_command(vm_root, inspect);
  if (!found) co_return std::unexpected(found.error());
  if (found->status == 0) co_return api::validate_builder(common::utf8_lossy(found->out), endpoint);

  // A Docker CLI without the plugin fails the create with a complaint about its flags, which
  // hides the cause: ask the plugin itself.
  std::vector<std::string> version = {"buildx", "version"};
  auto plugin = co_await run_setup_command(vm_root, std::move(version));
  if (!plugin) co_return std::unexpected(plugin.error());
  if (plugin->status != 0) {
    const auto said = common::utf8_lossy(plugin->err);
    co_return common::fail("The Docker CLI has no Buildx plugin (docker buildx version: " +
                           said.substr(0, said.find('\n')) + "). " +
                           std::string(api::docker_install_message));
  }
  co_return common::fail(std::string(api::docker_install_message) +
                         ". Builder setup failed: " + common::utf8_lossy(created->err));
}

}  // namespace tarnel::cli
