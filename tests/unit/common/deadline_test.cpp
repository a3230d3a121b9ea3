#include "common/deadline.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace tarnel::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Waits `duration`; true when it was cut short.
asio::awaitable<bool> sleep_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return static_cast<bool>(error);
}

TEST(Deadline, AnOperationInTimeGivesItsValueAndOneTooSlowIsCancelled) {
  asio::io_context io;
  auto quick = asio::co_spawn(io, with_deadline(sleep_for(1ms), 10s), asio::use_future);
  auto slow = asio::co_spawn(io, with_deadline(sleep_for(10s), 10ms), asio::use_future);
  io.run();
  EXPECT_EQ(quick.get(), std::optional<bool>(false));
  EXPECT_EQ(slow.get(), std::nullopt);
}

// A caller that is cancelled while it waits is not told that the time ran out: an operation
// that answers its cancellation with a value gives that value, one that throws ends the caller.
TEST(Deadline, CancellingTheCallerIsNotTakenForTheTimeRunningOut) {
  asio::io_context io;
  asio::cancellation_signal cancel_answering, cancel_throwing;
  auto answering =
      asio::co_spawn(io, with_deadline(sleep_for(10s), 10s),
                     asio::bind_cancellation_slot(cancel_answering.slot(), asio::use_future));
  const auto throwing_sleep = []() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await timer.async_wait(asio::use_awaitable);
    co_return false;
  };
  auto throwing =
      asio::co_spawn(io, with_deadline(throwing_sleep(), 10s),
                     asio::bind_cancellation_slot(cancel_throwing.slot(), asio::use_future));
  asio::post(io, [&] {
    cancel_answering.emit(asio::cancellation_type::terminal);
    cancel_throwing.emit(asio::cancellation_type::terminal);
  });
  io.run();
  EXPECT_EQ(answering.get(), std::optional<bool>(true));
  EXPECT_ANY_THROW(throwing.get());
}

}  // namespace
}  // namespace tarnel::common
