#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/task.hpp"

namespace tarnel::common {

// Tasks that live and are cancelled together, such as a server's connections. A task leaves
// the group by itself when its coroutine returns; dropping the group aborts those still
// running. Safe to use from any thread.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(const boost::asio::any_io_executor& executor, std::string name,
             boost::asio::awaitable<void> work);
  // Delivers a cancellation of the given kind to every task of the group.
  void cancel(boost::asio::cancellation_type type = boost::asio::cancellation_type::terminal);
  // How many tasks are still running.
  std::size_t size() const;
  // Completes once every task has ended (tasks spawned while it waits included).
  boost::asio::awaitable<void> wait() const;

 private:
  struct State {
    mutable std::mutex mutex;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Task> tasks;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tarnel::common
