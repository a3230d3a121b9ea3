#include "common/wait_forever.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

namespace tarnel::common {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<int> answer() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return 42;
}

// It never wins an `||`, and once the other side has won it is cancelled, so the whole
// expression completes and nothing is left waiting in the context.
TEST(WaitForever, LosesEveryRaceAndEndsWhenCancelled) {
  asio::io_context io;
  auto outcome = asio::co_spawn(io, wait_forever() || answer(), asio::use_future);
  io.run();
  const auto value = outcome.get();
  ASSERT_EQ(value.index(), 1u);
  EXPECT_EQ(std::get<1>(value), 42);
}

}  // namespace
}  // namespace tarnel::common
