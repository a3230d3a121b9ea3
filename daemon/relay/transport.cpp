/*
 * Starts and ends an SSH transport process. The runtime overload asks the runtime for the command
 * and hands it to the executor overload. That overload spawns the child and fails with the
 * caller's message when either standard pipe is not open.
 */
#include "daemon/relay/transport.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/deadline.hpp"

namespace tarnel::daemon::relay {

namespace asio = boost::asio;

common::Result<common::Child> open_transport(Runtime& runtime, TransportMode mode,
                                             TransportNames names) {
  auto command = runtime.ssh(mode);
  if (!command) return std::unexpected(command.error());
  return open_transport(runtime.executor(), *command, names);
}

common::Result<common::Child> open_transport(const asio::any_io_executor& executor,
                                             const common::SpawnOptions& command,
                                             TransportNames names) {
  auto child = common::Child::spawn(executor, command);
  if (!child) return std::unexpected(child.error());
  if (!child->stdin_pipe().is_open()) return common::fail(std::string(names.missing_input));
  if (!child->stdout_pipe().is_open()) return common::fail(std::string(names.missing_output));
  return child;
}

asio::awaitable<void> close_transport(common::Child& transport,
                                      std::chrono::steady_clock::duration grace) {
  boost::system::error_code ignored;
  transport.stdin_pipe().close(ignored);
  // A zero or negative grace skips the wait and kills at once. Otherwise a child that exits within
  // grace after its input is closed is never killed.
  if (grace > std::chrono::steady_clock::duration::zero() &&
      co_await common::with_deadline(transport.wait(), grace)) {
    co_return;
  }
  // Waiting after the kill reaps the child before returning.
  transport.kill();
  co_await transport.wait();
}

}  // namespace tarnel::daemon::relay
