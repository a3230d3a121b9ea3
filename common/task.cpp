#include "common/task.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel::common {

namespace asio = boost::asio;

struct Task::Shared {
  explicit Shared(const asio::strand<asio::any_io_executor>& strand)
      : strand(strand), done(strand, 1) {}
  asio::strand<asio::any_io_executor> strand;
  // Emitted on the strand only, as cancellation signals must be.
  asio::cancellation_signal cancel;
  // Closed when the coroutine has returned.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::atomic<bool> finished{false};
};

Task Task::spawn(const asio::any_io_executor& executor, asio::awaitable<void> work) {
  auto strand = asio::make_strand(executor);
  auto shared = std::make_shared<Shared>(strand);
  asio::co_spawn(strand, supervise(shared, std::move(work)),
                 asio::bind_cancellation_slot(shared->cancel.slot(), asio::detached));
  return Task(std::move(shared));
}

asio::awaitable<void> Task::supervise(std::shared_ptr<Shared> shared, asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (...) {
    // Cancellation and failures both end the task; its owner only learns that it finished.
  }
  shared->finished = true;
  shared->done.close();
}

Task& Task::operator=(Task&& other) noexcept {
  if (this != &other) {
    abort();
    shared_ = std::move(other.shared_);
  }
  return *this;
}

bool Task::finished() const { return !shared_ || shared_->finished; }

void Task::abort() {
  if (!shared_ || shared_->finished) return;
  // The pending operation is cancelled, and every later one fails at once, so the coroutine
  // unwinds from wherever it is.
  asio::post(shared_->strand, [shared = shared_] {
    if (!shared->finished) shared->cancel.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<void> Task::stop() {
  if (!shared_) co_return;
  abort();
  co_await shared_->done.async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tarnel::common
