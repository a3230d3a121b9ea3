#include "daemon/provision/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::daemon {
namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

std::string replaced(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += replacement;
  return text;
}

// Program output shown to users may be cut inside a character or hold stray bytes: each broken
// sequence becomes one replacement character, as common decoders do it.
TEST(Utf8Lossy, ReplacesEachBrokenSequenceOnce) {
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"plain \xC3\xA9t\xC3\xA9", "plain \xC3\xA9t\xC3\xA9"},
      {"cut \xE2\x82", "cut " + replaced(1)},
      {"cut \xF0\x9F\x98 here", "cut " + replaced(1) + " here"},
      {"\xE2\x82"
       "A",
       replaced(1) + "A"},
      {"stray \x80\xBF", "stray " + replaced(2)},
      {"\xFF", replaced(1)},
      // Overlong forms and surrogates are no prefix of any valid sequence: byte by byte.
      {"\xC0\xAF", replaced(2)},
      {"\xED\xA0\x80", replaced(3)},
      {"\xF4\x90\x80\x80", replaced(4)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.bytes;
  }
}

}  // namespace
}  // namespace tarnel::daemon
