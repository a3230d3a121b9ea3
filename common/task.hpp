#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace tarnel::common {

// A coroutine running on a strand of its own, owned by its handle: dropping the handle aborts
// the coroutine (its pending operation is cancelled and its frame unwinds, releasing what it
// holds). An exception that escapes the coroutine ends it quietly.
class Task {
 public:
  Task() = default;
  static Task spawn(const boost::asio::any_io_executor& executor,
                    boost::asio::awaitable<void> work);

  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task() { abort(); }

  // No task, or its coroutine has returned.
  bool finished() const;
  // Asks the coroutine to stop without waiting for it.
  void abort();
  // Aborts the coroutine and waits until it has unwound.
  boost::asio::awaitable<void> stop();

 private:
  struct Shared;
  static boost::asio::awaitable<void> supervise(std::shared_ptr<Shared> shared,
                                                boost::asio::awaitable<void> work);
  explicit Task(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnel::common
