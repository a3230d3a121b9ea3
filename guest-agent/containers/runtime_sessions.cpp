/*
 * Opens session targets, doing the runtime calls on worker threads. An attach reuses the hub of
 * the container's attach point. An exec prepares a new process, wraps it in a fresh hub and
 * returns a start step that the caller runs later. Only once the process has started is its output
 * read, in the outputs_ group that stop cancels and then waits on.
 */
#include "guest-agent/containers/runtime_sessions.hpp"

#include <boost/asio/this_coro.hpp>

#include "common/blocking.hpp"
#include "guest-agent/containers/sessions/process_relay.hpp"

namespace tarnel::agent {

namespace asio = boost::asio;
using common::Result;
using sessions::SessionHub;
using sessions::SessionTarget;

namespace {

asio::awaitable<void> read_until_exit(std::shared_ptr<SessionHub> hub,
                                      std::shared_ptr<ExecSession> process) {
  // The shared pointers are taken by value, so hub and process outlive open() while the relay
  // runs.
  co_await sessions::relay_to_hub(*hub, *process);
}

}  // namespace

asio::awaitable<Result<SessionTarget>> RuntimeSessions::open(
    const sessions::SessionOptions& options) {
  if (options.attach) {
    auto find = [&runtime = runtime_, id = options.id] { return runtime.attach_point(id); };
    auto point = co_await common::on_workers(engine_.workers(), std::move(find));
    if (!point) co_return std::unexpected(point.error());
    // An attach has no start step and no status: it joins a hub that already exists.
    co_return SessionTarget{(*point)->hub(), {}, nullptr};
  }
  auto prepare = [&runtime = runtime_, options] { return runtime.prepare_exec(options); };
  auto process = co_await common::on_workers(engine_.workers(), std::move(prepare));
  if (!process) co_return std::unexpected(process.error());
  auto hub = std::make_shared<SessionHub>(*process, options.tty);
  auto start = [this, hub, process = *process]() -> asio::awaitable<Result<void>> {
    // A failed start returns before spawning, so no reader is left on a process that never ran.
    if (auto started = co_await process->start(); !started) co_return started;
    outputs_.spawn(co_await asio::this_coro::executor, "session process output",
                   read_until_exit(hub, process));
    co_return Result<void>{};
  };
  co_return SessionTarget{hub, std::move(start), (*process)->status()};
}

asio::awaitable<Result<void>> RuntimeSessions::check(const sessions::SessionOptions& options) {
  auto look = [&runtime = runtime_, options] { return runtime.check_exec(options); };
  co_return co_await common::on_workers(engine_.workers(), std::move(look));
}

asio::awaitable<void> RuntimeSessions::stop() {
  outputs_.cancel();
  co_await outputs_.wait();
}

}  // namespace tarnel::agent
