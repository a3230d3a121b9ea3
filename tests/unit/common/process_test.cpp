#include "common/process.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "tests/support/async_runner.hpp"

namespace tarnel::common {
namespace {

using namespace std::chrono_literals;

TEST(RunProgram, CollectsOutputStatusAndFeedsInput) {
  test::AsyncRunner runner;
  auto done = runner.run(run_program({"sh", "-c", "cat; echo err >&2; exit 3"}, 10s, "in\n"));
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, 3);
  EXPECT_EQ(done->stdout_text, "in\n");
  EXPECT_EQ(done->stderr_text, "err\n");
}

TEST(RunProgram, KillsTheWholeGroupAtTheTimeLimit) {
  test::AsyncRunner runner;
  // The grandchild keeps the output pipe open; only killing the group ends the run.
  auto done = runner.run(run_program({"sh", "-c", "sleep 30 & sleep 30"}, 200ms));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(), "sh did not finish within 200 ms");
}

TEST(RunProgram, ReportsAProgramThatCannotStart) {
  test::AsyncRunner runner;
  auto done = runner.run(run_program({"/nonexistent/program"}, 1s));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "starting /nonexistent/program: No such file or directory (os error 2)");
}

TEST(Child, DestroyingAnUnwaitedChildKillsItsGroup) {
  test::AsyncRunner runner;
  pid_t pid = -1;
  {
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    auto child = Child::spawn(runner.executor(), options);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Reaped as well as killed: the id no longer names a process.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Child, ReportsDeathBySignal) {
  test::AsyncRunner runner;
  auto status = runner.run([&]() -> boost::asio::awaitable<Result<int>> {
    SpawnOptions options;
    options.argv = {"sh", "-c", "kill -TERM $$"};
    auto child = Child::spawn(co_await boost::asio::this_coro::executor, options);
    if (!child) co_return std::unexpected(child.error());
    co_return co_await child->wait();
  }());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 128 + SIGTERM);
}

}  // namespace
}  // namespace tarnel::common
