#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "common/error.hpp"
#include "guest-agent/containers/logs/log_record.hpp"

namespace tarnel::agent::logs {

// A live reader of a container's log: records are offered to it without waiting, and it is
// dropped when it falls a whole queue behind, so that a slow reader never holds up the
// container. Safe to use from any thread.
class LogFollower {
 public:
  static constexpr std::size_t queue_records = 64;

  explicit LogFollower(const boost::asio::any_io_executor& executor) : bell_(executor, 1) {}

  // The next record; nothing once the container's process has ended and every record before
  // that end has been taken. A dropped follower gets the records it holds, then
  // "log consumer cannot keep up".
  boost::asio::awaitable<common::Result<std::optional<LogRecord>>> next();

  // False when the follower takes no more records: it has ended, or its queue was full and it
  // is dropped.
  bool offer(LogRecord record);
  // The container's process has ended.
  void end();

 private:
  enum class State { open, ended, dropped };
  void ring();

  std::mutex mutex_;
  std::deque<LogRecord> records_;
  State state_ = State::open;
  // Wakes the reader; one pending ring is enough.
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> bell_;
};

}  // namespace tarnel::agent::logs
