#include "guest-agent/rpc/blocking_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>

#include "common/task.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
using common::Result;
using nlohmann::json;
using Workers = asio::thread_pool::executor_type;

// A client that stopped reading: every write waits until it is cancelled.
class StuckOutput final : public Output {
 public:
  asio::awaitable<Result<void>> out(std::string) override { return wait(); }
  asio::awaitable<Result<void>> err(std::string) override { return wait(); }

 private:
  static asio::awaitable<Result<void>> wait() {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return Result<void>();
  }
};

constexpr int lines = 100;

asio::awaitable<void> chatty_method(Workers workers, Output& output, std::atomic<int>& written) {
  // Writes on and on, never looking at its stop token.
  auto chatty = [&written](const TextSink& sink, std::stop_token) -> Result<json> {
    for (int i = 0; i < lines; ++i) {
      sink("line\n");
      ++written;
    }
    return json(nullptr);
  };
  co_await on_workers_with_output(workers, output, std::move(chatty));
}

TEST(BlockingOutput, AMethodBlockedOnItsOutputIsReleasedWhenTheCallerLeaves) {
  asio::io_context io;
  asio::thread_pool workers(1);
  StuckOutput output;
  std::atomic<int> written = 0;
  auto call = common::Task::spawn(io.get_executor(), "chatty method",
                                  chatty_method(workers.get_executor(), output, written));
  // One line waits in the client's write, the channel holds sixteen more, and the method then
  // waits to hand over the next.
  while (written.load() < 17) io.run_one_for(std::chrono::milliseconds(10));
  call.abort();
  io.run();
  // The method's later lines are dropped at once, so its worker comes free.
  workers.join();
  EXPECT_EQ(written.load(), lines);
}

}  // namespace
}  // namespace tarnel::agent
