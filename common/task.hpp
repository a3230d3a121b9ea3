#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <functional>
#include <memory>
#include <string>

namespace tarnel::common {

// A coroutine running on a strand of its own, owned by its handle: dropping the handle aborts
// the coroutine (its pending operation is cancelled and its frame unwinds, releasing what it
// holds). An exception that escapes the coroutine ends it and is logged with the task's name;
// cancellation ends it quietly.
class Task {
 public:
  Task() = default;
  // `name` says in the log which task failed.
  static Task spawn(const boost::asio::any_io_executor& executor, std::string name,
                    boost::asio::awaitable<void> work);

  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept;
  ~Task() { abort(); }

  // No task, or its coroutine has returned.
  bool finished() const;
  // Asks the coroutine to stop without waiting for it.
  void abort() { cancel(boost::asio::cancellation_type::terminal); }
  // Delivers a cancellation of the given kind to the operation the coroutine waits on; a
  // coroutine that lets `total` through may take it as "finish what you are doing, then stop".
  void cancel(boost::asio::cancellation_type type);
  // Aborts the coroutine and waits until it has unwound.
  boost::asio::awaitable<void> stop();

 private:
  friend class TaskGroup;
  struct Shared;
  // `finished` runs once the coroutine has returned, before anyone waiting for it resumes.
  static Task spawn(const boost::asio::any_io_executor& executor, std::string name,
                    boost::asio::awaitable<void> work, std::function<void()> finished);
  static boost::asio::awaitable<void> supervise(std::shared_ptr<Shared> shared,
                                                boost::asio::awaitable<void> work);
  static boost::asio::awaitable<void> wait_finished(std::shared_ptr<Shared> shared);
  explicit Task(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnel::common
