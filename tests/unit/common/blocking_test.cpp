#include "common/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <stdexcept>

#include "common/task.hpp"

namespace tarnel::common {
namespace {

namespace asio = boost::asio;

using Workers = asio::thread_pool::executor_type;

asio::awaitable<void> value_and_failure(Workers workers, int& value, std::string& failure) {
  value = co_await on_workers(workers, [] { return 42; });
  try {
    co_await on_workers(workers, []() -> int { throw std::runtime_error("no"); });
  } catch (const std::runtime_error& error) {
    failure = error.what();
  }
}

asio::awaitable<void> blocked_call(Workers workers, std::shared_future<void> released,
                                   bool& resumed) {
  struct Resumed {
    bool& flag;
    ~Resumed() { flag = true; }
  } on_exit{resumed};
  // Named: g++ 12 destroys a temporary of a co_await expression twice when it throws.
  auto wait_for_release = [released] {
    released.wait();
    return 1;
  };
  co_await on_workers(workers, std::move(wait_for_release));
}

TEST(OnWorkers, TheCallsValueOrExceptionReachesTheCaller) {
  asio::io_context io;
  asio::thread_pool workers(1);
  int value = 0;
  std::string failure;
  auto task = Task::spawn(io.get_executor(), "call the workers",
                          value_and_failure(workers.get_executor(), value, failure));
  io.run();
  EXPECT_EQ(value, 42);
  EXPECT_EQ(failure, "no");
  workers.join();
}

// A client that leaves while its call blocks on a worker: the caller resumes at once, and the
// call, finishing later, must not take the process down.
TEST(OnWorkers, ACancelledCallerResumesAtOnceWhileTheCallRunsOn) {
  asio::io_context io;
  asio::thread_pool workers(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  bool resumed = false;
  auto task = Task::spawn(io.get_executor(), "call the workers",
                          blocked_call(workers.get_executor(), released, resumed));
  io.poll();
  task.abort();
  // The call still blocks, yet the caller has unwound and the I/O side has nothing left to do.
  io.run();
  EXPECT_TRUE(resumed);
  release.set_value();
  workers.join();
}

}  // namespace
}  // namespace tarnel::common
