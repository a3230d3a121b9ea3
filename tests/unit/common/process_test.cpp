#include "common/process.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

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

// A socket or pipe opened without close-on-exec (Asio's are) must not leak into programs we
// start: a peer would not see its connection end until that program exits.
TEST(RunProgram, TheProgramInheritsOnlyItsStandardDescriptors) {
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  test::AsyncRunner runner;
  const auto path = "/proc/self/fd/" + std::to_string(leaked);
  auto done = runner.run(run_program({"sh", "-c", "test -e " + path}, 10s));
  ::close(leaked);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, 1) << path << " is open in the program";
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

bool names_a_process(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Child, DroppingItOnTheLoopReturnsAtOnceAndTheLoopReapsIt) {
  boost::asio::io_context io;
  pid_t pid = -1;
  bool present_after_drop = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        {
          SpawnOptions options;
          options.argv = {"sleep", "30"};
          auto child = Child::spawn(co_await boost::asio::this_coro::executor, options);
          if (!child) co_return;
          pid = child->pid();
        }
        // This is the loop's only thread: had the drop waited for the process, it would be
        // gone by now.
        present_after_drop = names_a_process(pid);
      },
      boost::asio::detached);
  io.run();  // returns once nothing is pending, the reaping included
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(present_after_drop);
  EXPECT_FALSE(names_a_process(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // not left as a zombie of ours either
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, DroppedChildIsReapedWhenItsLoopGoesAwayFirst) {
  pid_t pid = -1;
  {
    boost::asio::io_context io;
    SpawnOptions options;
    options.argv = {"sleep", "30"};
    auto child = Child::spawn(io.get_executor(), options);
    ASSERT_TRUE(child);
    pid = child->pid();
  }
  EXPECT_FALSE(names_a_process(pid));
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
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
