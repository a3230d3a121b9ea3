/*
 * Runs a coroutine as a stoppable task. spawn starts supervise on a fresh strand, and supervise
 * races the work against a stop token, then marks the shared state finished and closes done. The
 * Task handle and the detached coroutine share Shared, so it lives until both let go of it. abort
 * only posts the token, while stop also waits for the close.
 */
#include "daemon/control/task.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel::daemon {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Task::Shared {
  explicit Shared(const asio::any_io_executor& executor) : stop(executor, 1), done(executor, 1) {}
  Signal stop;  // holds a token once the task is asked to stop
  Signal done;  // closed when the coroutine has returned
  std::atomic<bool> finished{false};
};

namespace {

// Swallowing every exception lets supervise always reach its finishing steps, so finished and done
// are set however the work ends.
asio::awaitable<void> quietly(asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (...) {
    // Cancellation and failures both end the task; its owner only learns that it finished.
  }
}

}  // namespace

Task Task::spawn(const asio::any_io_executor& executor, asio::awaitable<void> work) {
  auto strand = asio::make_strand(executor);
  auto shared = std::make_shared<Shared>(strand);
  asio::co_spawn(strand, supervise(shared, std::move(work)), asio::detached);
  return Task(std::move(shared));
}

asio::awaitable<void> Task::supervise(std::shared_ptr<Shared> shared, asio::awaitable<void> work) {
  using namespace asio::experimental::awaitable_operators;
  // Whichever side completes first cancels the other. A stop token cancels the work, and work that
  // ends on its own leaves the stop wait cancelled.
  co_await (quietly(std::move(work)) || shared->stop.async_receive(asio::use_awaitable));
  shared->finished = true;
  shared->done.close();
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    // Assigning over a running task asks it to stop without waiting for it to end.
    abort();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

bool Task::finished() const { return !shared_ || shared_->finished; }

void Task::abort() {
  // try_send never waits. The channel has room for one token, so aborts after the first simply
  // fail.
  if (shared_) shared_->stop.try_send(boost::system::error_code{});
}

asio::awaitable<void> Task::stop() {
  if (!shared_) co_return;
  abort();
  // Nothing is ever sent on done, so this receive completes only when supervise closes it.
  // as_tuple turns the closed-channel error into a value instead of an exception.
  co_await shared_->done.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tarnel::daemon
