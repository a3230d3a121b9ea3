#include "common/task.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "common/log.hpp"

namespace tarnel::common {

namespace asio = boost::asio;

namespace {

// A task that ends because it was asked to is not a failure worth reporting.
bool is_cancellation(const boost::system::system_error& error) {
  return error.code() == asio::error::operation_aborted ||
         error.code() == asio::experimental::error::channel_cancelled;
}

}  // namespace

struct Task::Shared {
  Shared(const asio::strand<asio::any_io_executor>& strand, std::string name,
         std::function<void()> on_finished)
      : strand(strand),
        name(std::move(name)),
        on_finished(std::move(on_finished)),
        done(strand, 1) {}
  asio::strand<asio::any_io_executor> strand;
  const std::string name;
  std::function<void()> on_finished;
  // Emitted on the strand only, as cancellation signals must be.
  asio::cancellation_signal cancel;
  // Closed when the coroutine has returned.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done;
  std::atomic<bool> finished{false};
};

Task Task::spawn(const asio::any_io_executor& executor, std::string name,
                 asio::awaitable<void> work) {
  return spawn(executor, std::move(name), std::move(work), {});
}

Task Task::spawn(const asio::any_io_executor& executor, std::string name,
                 asio::awaitable<void> work, std::function<void()> finished) {
  auto strand = asio::make_strand(executor);
  auto shared = std::make_shared<Shared>(strand, std::move(name), std::move(finished));
  // The coroutine's cancellation state lives in the signal's slot and Asio still touches it
  // after the body has returned; the completion handler keeps the signal alive until the very end.
  asio::co_spawn(
      strand, supervise(shared, std::move(work)),
      asio::bind_cancellation_slot(shared->cancel.slot(), [shared](const std::exception_ptr&) {}));
  return Task(std::move(shared));
}

asio::awaitable<void> Task::supervise(std::shared_ptr<Shared> shared, asio::awaitable<void> work) {
  try {
    co_await std::move(work);
  } catch (const boost::system::system_error& error) {
    if (!is_cancellation(error)) {
      log::error("tarnel::task", "task failed", {{"task", shared->name}, {"error", error.what()}});
    }
  } catch (const std::exception& error) {
    log::error("tarnel::task", "task failed", {{"task", shared->name}, {"error", error.what()}});
  } catch (...) {
    log::error("tarnel::task", "task failed", {{"task", shared->name}});
  }
  shared->finished = true;
  if (shared->on_finished) std::exchange(shared->on_finished, nullptr)();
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

void Task::cancel(asio::cancellation_type type) {
  if (!shared_ || shared_->finished) return;
  // The pending operation is cancelled; after a terminal cancellation every later one fails at
  // once, so the coroutine unwinds from wherever it is.
  asio::post(shared_->strand, [shared = shared_, type] {
    if (!shared->finished) shared->cancel.emit(type);
  });
}

asio::awaitable<void> Task::wait_finished(std::shared_ptr<Shared> shared) {
  co_await shared->done.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> Task::stop() {
  if (!shared_) co_return;
  abort();
  co_await wait_finished(shared_);
}

}  // namespace tarnel::common
