#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/deadline.hpp"
#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon {

namespace asio = boost::asio;

common::Task Runtime::monitor() {
  return common::Task::spawn(executor_, monitor_loop(shared_from_this()));
}

asio::awaitable<void> Runtime::monitor_loop(std::shared_ptr<Runtime> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    // Ticks missed while a pass ran come at once afterwards.
    next += self->limits_.monitor_interval;
    co_await self->monitor_pass();
  }
}

asio::awaitable<void> Runtime::monitor_pass() {
  auto held = co_await operation_lock_.lock();
  common::Result<void> outcome;
  if (auto guest = address(); !guest) {
    // Without a guest nothing can be reached: stop every forwarder.
    outcome = co_await ports_.refresh(nlohmann::json::array(), asio::ip::address_v4::any());
  } else {
    auto containers = co_await common::with_deadline(list_containers(), limits_.monitor_query);
    if (!containers) {
      outcome = common::fail("Guest runtime query timed out");
    } else if (!*containers) {
      outcome = std::unexpected(containers->error());
    } else {
      outcome = co_await ports_.refresh(**containers, *guest);
    }
  }
  set_forwarding_error(outcome ? std::nullopt
                               : std::optional<std::string>(outcome.error().message()));
}

}  // namespace tarnel::daemon
