/*
 * A generation counter that coroutines can wait on. notify bumps the generation and wakes every
 * registered waiter. wait_after returns once the generation differs from the caller's or the limit
 * passes, so callers read generation() before waiting.
 */
#include "common/change_signal.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel::common {

namespace asio = boost::asio;

std::uint64_t ChangeSignal::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

void ChangeSignal::notify() {
  std::vector<std::shared_ptr<Wake>> woken;
  {
    std::lock_guard lock(mutex_);
    ++generation_;
    woken.swap(waiters_);
  }
  // Each wake has room for one message: a waiter that has not begun to receive yet finds it.
  for (const auto& wake : woken) wake->try_send(boost::system::error_code{});
}

asio::awaitable<void> ChangeSignal::wait_after(std::uint64_t seen,
                                               std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  // Leaves the list however the wait ends, cancellation included.
  struct Registration {
    ChangeSignal& signal;
    std::shared_ptr<Wake> wake;
    ~Registration() {
      std::lock_guard lock(signal.mutex_);
      std::erase(signal.waiters_, wake);
    }
  };
  std::shared_ptr<Wake> wake;
  {
    std::lock_guard lock(mutex_);
    // Checking and registering under one lock keeps a notify from slipping between them; a change
    // already made returns at once.
    if (generation_ != seen) co_return;
    wake = std::make_shared<Wake>(executor, 1);
    waiters_.push_back(wake);
  }
  const Registration registration{*this, wake};
  asio::steady_timer timer(executor, limit);
  // Whichever of the wake or the timer finishes first ends the wait and cancels the other, and the
  // Registration destructor then removes the wake from the list.
  co_await (wake->async_receive(asio::as_tuple(asio::use_awaitable)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
}

}  // namespace tarnel::common
