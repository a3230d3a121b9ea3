/*
 * Keeps port forwarding in step with the guest from a loop that runs one pass per tick. Each pass
 * holds the operation lock, asks the guest for its container list within the monitor query limit,
 * and hands that list and the guest address to the port forwarder. While the guest has no address,
 * the pass refreshes with an empty list instead. The outcome of each pass becomes the runtime's
 * forwarding error, and a success clears it. The ready line is logged once, after the first pass
 * in which the guest answered.
 */
#include "daemon/runtime/monitor.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/vm_root.hpp"
#include "common/deadline.hpp"
#include "common/log.hpp"
#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon {

namespace asio = boost::asio;

namespace {

// The one line a person waits for: the guest answers, and this is how to reach it.
void announce_ready(const std::filesystem::path& vm_root) {
  const auto docker_socket = (vm_root / "docker.sock").string();
  common::log::info("tarneld", "Guest is ready; set DOCKER_HOST to use the Docker CLI",
                    {{"docker_socket", docker_socket},
                     {"control_socket", api::control_socket_path(vm_root).string()},
                     {"DOCKER_HOST", "unix://" + docker_socket}});
}

asio::awaitable<void> monitor_loop(std::shared_ptr<Runtime> runtime) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Starting from now makes the first pass run at once rather than one interval after the start.
  auto next = std::chrono::steady_clock::now();
  bool announced = false;
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Ticks missed while a pass ran come at once afterwards.
    next += runtime->limits().monitor_interval;
    // The flag means a guest that stops answering later is never announced again.
    if (co_await monitor_pass(*runtime) && !announced) {
      announce_ready(runtime->root());
      announced = true;
    }
  }
}

}  // namespace

common::Task start_monitor(std::shared_ptr<Runtime> runtime) {
  auto executor = runtime->executor();
  return common::Task::spawn(executor, "port monitor", monitor_loop(std::move(runtime)));
}

asio::awaitable<bool> monitor_pass(Runtime& runtime) {
  // The guard lives until the pass returns, so the query and the refresh run with no other holder
  // of the operation lock in between.
  auto held = co_await runtime.operation_lock().lock();
  common::Result<void> outcome;
  bool answered = false;
  if (auto guest = runtime.address(); !guest) {
    // Without a guest nothing can be reached: stop every forwarder.
    outcome =
        co_await runtime.ports().refresh(nlohmann::json::array(), asio::ip::address_v4::any());
  } else {
    // The outer value is empty on timeout; otherwise it holds the call's own result, which gives
    // the three cases below.
    auto containers =
        co_await common::with_deadline(runtime.list_containers(), runtime.limits().monitor_query);
    if (!containers) {
      outcome = common::fail("Guest runtime query timed out");
    } else if (!*containers) {
      outcome = std::unexpected(containers->error());
    } else {
      // Still true if the refresh that follows fails: the guest did answer.
      answered = true;
      outcome = co_await runtime.ports().refresh(**containers, *guest);
    }
  }
  // A successful pass, including the no-address case, clears any earlier error.
  runtime.set_forwarding_error(outcome ? std::nullopt
                                       : std::optional<std::string>(outcome.error().message()));
  co_return answered;
}

}  // namespace tarnel::daemon
