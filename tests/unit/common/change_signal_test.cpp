/*
 * Checks that ChangeSignal::wait_after ends once the generation moves past the one a waiter saw,
 * whether the change comes later from another thread or came before the wait began, and otherwise
 * ends at its limit.
 */
#include "common/change_signal.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <thread>

namespace tarnel::common {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// How long wait_after took, run on an io_context of its own.
Clock::duration timed_wait(ChangeSignal& signal, std::uint64_t seen, Clock::duration limit) {
  asio::io_context io;
  const auto began = Clock::now();
  // Using use_future and then done.get() makes an exception thrown by the wait fail the test
  // instead of being lost.
  auto done = asio::co_spawn(io, signal.wait_after(seen, limit), asio::use_future);
  io.run();
  done.get();
  return Clock::now() - began;
}

TEST(ChangeSignal, AWaiterWakesOnAChangeFromAnotherThreadAndNeverMissesOneThatCameFirst) {
  ChangeSignal signal;
  const auto seen = signal.generation();
  std::thread notifier([&] {
    std::this_thread::sleep_for(100ms);
    signal.notify();
  });
  // The bound is loose, 5 s against a 10 s limit, so only a wait that missed the notify fails
  // here.
  EXPECT_LT(timed_wait(signal, seen, 10s), 5s);
  notifier.join();

  // The change came after the waiter looked and before it waited.
  const auto looked = signal.generation();
  signal.notify();
  EXPECT_LT(timed_wait(signal, looked, 10s), 1s);
}

TEST(ChangeSignal, WithoutAChangeTheWaitEndsAtItsLimit) {
  ChangeSignal signal;
  const auto waited = timed_wait(signal, signal.generation(), 200ms);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 5s);
}

}  // namespace
}  // namespace tarnel::common
