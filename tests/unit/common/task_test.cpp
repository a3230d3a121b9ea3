/*
 * Tests Task and TaskGroup on one io_context driven by poll and run. poll lets the spawned
 * coroutines reach their first wait, then a cancel or abort is issued. run then returns only once
 * every task has unwound. The helper coroutines either wait on a timer that never fires, fail
 * after one post, end at once, or wait with total cancellation allowed.
 */
#include "common/task.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "common/log.hpp"
#include "common/task_group.hpp"

namespace tarnel::common {
namespace {

namespace asio = boost::asio;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

asio::awaitable<void> wait_forever() {
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await never.async_wait(asio::use_awaitable);
}

asio::awaitable<void> fail_with(std::string message) {
  // The post makes the throw happen on the loop after spawn has returned, not inside spawn.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error(message);
}

// Waits with total cancellation let through, as a connection waiting for its next request does.
asio::awaitable<void> wait_until_drained(bool& drained) {
  // Without this, only terminal cancellation reaches the timer, so a total cancel would leave the
  // wait running.
  co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
  asio::steady_timer never(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  auto [error] = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  drained = error == asio::error::operation_aborted;
}

asio::awaitable<void> wait_for(const TaskGroup& group, bool& waited) {
  co_await group.wait();
  waited = true;
}

asio::awaitable<void> end_at_once() { co_return; }

TEST(Task, AFailureIsLoggedWithTheTasksNameAndACancellationIsNot) {
  log::install();
  asio::io_context io;
  ::testing::internal::CaptureStdout();
  auto failing = Task::spawn(io.get_executor(), "refresh the widget cache",
                             fail_with("widget store unreadable"));
  auto cancelled = Task::spawn(io.get_executor(), "watch the widgets", wait_forever());
  // poll starts both tasks, so the abort reaches a task that is already waiting on its timer.
  io.poll();
  cancelled.abort();
  io.run();
  const std::string logged = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(failing.finished());
  EXPECT_TRUE(cancelled.finished());
  EXPECT_THAT(logged,
              AllOf(HasSubstr("refresh the widget cache"), HasSubstr("widget store unreadable"),
                    Not(HasSubstr("watch the widgets"))));
}

TEST(TaskGroup, TasksLeaveWhenTheyEndAndCancelReachesThoseLeft) {
  asio::io_context io;
  TaskGroup group;
  bool drained = false;
  group.spawn(io.get_executor(), "ends at once", end_at_once());
  group.spawn(io.get_executor(), "waits", wait_forever());
  group.spawn(io.get_executor(), "drains", wait_until_drained(drained));
  io.poll();
  // Two are left because "ends at once" has already left the group.
  EXPECT_EQ(group.size(), 2u);

  // A total cancellation ends only a task that lets it through.
  group.cancel(asio::cancellation_type::total);
  io.poll();
  EXPECT_TRUE(drained);
  EXPECT_EQ(group.size(), 1u);

  bool waited = false;
  auto waiter = Task::spawn(io.get_executor(), "wait for the group", wait_for(group, waited));
  io.poll();
  // wait() does not complete while any task is still in the group.
  EXPECT_FALSE(waited);
  group.cancel();
  io.run();
  EXPECT_TRUE(waited);
  EXPECT_EQ(group.size(), 0u);
}

TEST(TaskGroup, DroppingTheGroupAbortsItsTasks) {
  asio::io_context io;
  {
    TaskGroup group;
    group.spawn(io.get_executor(), "waits", wait_forever());
    io.poll();
  }
  // Nothing is left to run once the waiting task has unwound.
  io.run();
  SUCCEED();
}

}  // namespace
}  // namespace tarnel::common
