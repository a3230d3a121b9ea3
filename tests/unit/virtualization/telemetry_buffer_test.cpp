#include "virtualization/telemetry_buffer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace tarnel::vz {
namespace {

TEST(TelemetryBuffer, TakesTheNewestCompleteLine) {
  struct Case {
    std::vector<std::string> reads;  // delivered one after another
    std::size_t out_size;
    std::string newest;  // from the last read
    bool dropped;
  };
  const std::string long_line(TelemetryBuffer::limit, 'x');
  const std::vector<Case> cases = {
      {{"a\nb\n"}, 64, "b", false},
      {{"a\n\n"}, 64, "a", false},            // an empty line is no sample
      {{"abc", "de\n"}, 64, "abcde", false},  // a partial line waits for its line feed
      {{"abcd\nxy\n"}, 4, "xy", false},       // a line that does not fit is passed over
      {{"abcd\n"}, 4, "", false},
      {{long_line}, 64, "", true},
      {{"ok\n" + long_line}, 64, "ok", true},  // what came before the long line still counts
      {{long_line.substr(1) + "\n"}, 8192, long_line.substr(1), false},
  };
  for (const auto& c : cases) {
    TelemetryBuffer buffer;
    std::vector<char> out(c.out_size);
    TelemetryBuffer::Taken taken;
    for (const auto& read : c.reads) taken = buffer.take(read, out.data(), out.size());
    EXPECT_EQ(std::string(out.data(), taken.length), c.newest) << c.reads.front().substr(0, 16);
    EXPECT_EQ(taken.drop_connection, c.dropped) << c.reads.front().substr(0, 16);
  }
}

TEST(TelemetryBuffer, ADroppedConnectionLeavesNothingBehind) {
  TelemetryBuffer buffer;
  std::array<char, 64> out{};
  EXPECT_TRUE(buffer.take(std::string(TelemetryBuffer::limit, 'x'), out.data(), out.size())
                  .drop_connection);
  EXPECT_EQ(buffer.take("tail\n", out.data(), out.size()).length, 4u);
}

}  // namespace
}  // namespace tarnel::vz
