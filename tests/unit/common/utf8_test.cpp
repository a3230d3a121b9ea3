#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::common {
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

// Both ends of each sequence length, and the first values past them, which the client's
// argument check and the daemon's path checks both rely on.
TEST(Utf8, ValidatesAtTheBoundariesOfEachLength) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"\x7F", true},
      {"\xC2\x80", true},
      {"\xDF\xBF", true},
      {"\xE0\xA0\x80", true},
      {"\xEF\xBF\xBF", true},
      {"\xF0\x90\x80\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC1\xBF", false},          // overlong U+007F
      {"\xE0\x9F\xBF", false},      // overlong U+07FF
      {"\xF0\x8F\xBF\xBF", false},  // overlong U+FFFF
      {"\xED\xBF\xBF", false},      // surrogate
      {"\xF5\x80\x80\x80", false},  // past U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

TEST(Utf8, CountsScalarValuesNotBytes) {
  EXPECT_EQ(scalar_count(""), 0u);
  EXPECT_EQ(scalar_count("abc"), 3u);
  EXPECT_EQ(scalar_count("\xC3\xA9t\xC3\xA9"), 3u);
  EXPECT_EQ(scalar_count("\xF0\x9F\x98\x80 \xE2\x82\xAC"), 3u);
}

}  // namespace
}  // namespace tarnel::common
