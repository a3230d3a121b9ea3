#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnel::cli {

// A bounded queue between a worker thread, which blocks, and the event loop, which awaits.
// The worker may outlive the loop (a read of standard input is never interrupted), so the
// worker touches nothing of the loop's once the loop has let go: the loop's end owns the
// doorbell that wakes it, and the worker rings it only while the loop holds on.
template <class T>
class WorkerQueue {
 public:
  using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  explicit WorkerQueue(std::size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full; false once it is closed.
  bool push(T item) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    changed_.notify_all();
    ring();
    return true;
  }

  // Waits while the queue is empty; nothing once it is closed and drained.
  std::optional<T> pop_blocking() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take();
  }

  // No more items: waiting pushes fail, pops drain what is left.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
    ring();
  }

  // The event loop's end: it awaits items, and closes the queue when it goes.
  class LoopEnd {
   public:
    LoopEnd(std::shared_ptr<WorkerQueue> queue, const boost::asio::any_io_executor& executor)
        : queue_(std::move(queue)), doorbell_(std::make_unique<Doorbell>(executor, 1)) {
      std::lock_guard lock(queue_->mutex_);
      queue_->doorbell_ = doorbell_.get();
    }
    LoopEnd(const LoopEnd&) = delete;
    LoopEnd& operator=(const LoopEnd&) = delete;
    ~LoopEnd() {
      std::lock_guard lock(queue_->mutex_);
      queue_->doorbell_ = nullptr;
      queue_->closed_ = true;
      queue_->changed_.notify_all();
    }

    WorkerQueue& queue() { return *queue_; }

    // The next item; nothing once the queue is closed and drained.
    boost::asio::awaitable<std::optional<T>> pop() {
      for (;;) {
        {
          std::lock_guard lock(queue_->mutex_);
          if (!queue_->items_.empty() || queue_->closed_) co_return queue_->take();
        }
        co_await doorbell_->async_receive(boost::asio::use_awaitable);
      }
    }

   private:
    std::shared_ptr<WorkerQueue> queue_;
    std::unique_ptr<Doorbell> doorbell_;
  };

 private:
  // Both with the mutex held.
  void ring() {
    if (doorbell_ != nullptr) doorbell_->try_send(boost::system::error_code{});
  }
  std::optional<T> take() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    changed_.notify_all();
    return item;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool closed_ = false;
  Doorbell* doorbell_ = nullptr;
};

}  // namespace tarnel::cli
