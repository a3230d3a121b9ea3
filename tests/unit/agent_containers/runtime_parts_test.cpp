#include "guest-agent/containers/runtime_parts.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tarnel::agent {
namespace {

TEST(TaskTimes, ZeroAndOutOfRangeTimesDoNotOverflow) {
  struct Case {
    std::int64_t seconds;
    std::int32_t nanos;
    std::int64_t expected;
  };
  const Case cases[] = {
      {-62135596800, 0, 0},  // Go's zero time, what a task that has not exited reports
      {0, 0, 0},
      {1'765'000'000, 123, 1'765'000'000'000'000'123},
      {253402300799, 0, std::numeric_limits<std::int64_t>::max()},  // year 9999
  };
  for (const auto& c : cases) {
    google::protobuf::Timestamp time;
    time.set_seconds(c.seconds);
    time.set_nanos(c.nanos);
    EXPECT_EQ(nanos_of(time), c.expected) << c.seconds;
  }
}

}  // namespace
}  // namespace tarnel::agent
