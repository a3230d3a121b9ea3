/*
 * Passes records from the log's writer to one reader: offer and end change the queue and state
 * under the mutex, then ring a one-slot bell. next empties the queue before it checks the state,
 * so records still held at an end or a drop are delivered.
 */
#include "guest-agent/containers/logs/log_follower.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace tarnel::agent::logs {

boost::asio::awaitable<common::Result<std::optional<LogRecord>>> LogFollower::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!records_.empty()) {
        LogRecord record = std::move(records_.front());
        records_.pop_front();
        co_return record;
      }
      if (state_ == State::ended) co_return std::nullopt;
      if (state_ == State::dropped) co_return common::fail("log consumer cannot keep up");
    }
    co_await bell_.async_receive(boost::asio::use_awaitable);
  }
}

bool LogFollower::offer(LogRecord record) {
  bool taken = false;
  {
    std::lock_guard lock(mutex_);
    if (state_ != State::open) return false;
    if (records_.size() >= queue_records) {
      state_ = State::dropped;
    } else {
      records_.push_back(std::move(record));
      taken = true;
    }
  }
  ring();
  return taken;
}

void LogFollower::end() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::open) state_ = State::ended;
  }
  ring();
}

// With a ring already pending, try_send fails and the ring is lost, but next rechecks the queue
// after each wake, so one pending ring covers many.
void LogFollower::ring() { bell_.try_send(boost::system::error_code{}); }

}  // namespace tarnel::agent::logs
