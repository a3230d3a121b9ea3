/*
 * Checks that encode_base64 and decode_base64 round-trip known vectors and all 256 byte values,
 * and that decoding refuses non-canonical text with a message naming the fault.
 */
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnel::common {
namespace {

TEST(Base64, EncodesAndDecodesTheRfcVectors) {
  const std::vector<std::pair<std::string, std::string>> vectors{{"", ""},
                                                                 {"f", "Zg=="},
                                                                 {"fo", "Zm8="},
                                                                 {"foo", "Zm9v"},
                                                                 {"foob", "Zm9vYg=="},
                                                                 {"fooba", "Zm9vYmE="},
                                                                 {"foobar", "Zm9vYmFy"}};
  // Each pair is checked both ways, so both one and two '=' of padding are covered in encoding and
  // in decoding.
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(encode_base64(bytes), text);
    EXPECT_EQ(decode_base64(text).value(), bytes);
  }
  // Each byte value from 0 to 255 appears once, so the high bytes must survive the round trip too.
  std::string every_byte;
  for (int value = 0; value < 256; ++value) every_byte.push_back(static_cast<char>(value));
  EXPECT_EQ(decode_base64(encode_base64(every_byte)).value(), every_byte);
}

TEST(Base64, RefusesWhatIsNotCanonical) {
  // Offsets count from the start of the whole text, and symbols are given as byte values, 42 being
  // '*'; in "Zh==" the 'h' holds low bits that the one decoded byte cannot keep, so it is refused
  // rather than dropped.
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"Zg=", "Invalid input length."},
      {"Z===", "Invalid padding"},
      {"Zm9*", "Invalid symbol 42, offset 3."},
      {"Zm9vZ*9v", "Invalid symbol 42, offset 5."},
      {"Zm9vZ*==", "Invalid symbol 42, offset 5."},
      {"Zm=9Zm9v", "Invalid padding"},
      {"Zh==", "Invalid last symbol 104, offset 1."},
  };
  for (const auto& [text, message] : refusals) {
    const auto decoded = decode_base64(text);
    ASSERT_FALSE(decoded) << text;
    EXPECT_EQ(decoded.error().message(), message) << text;
  }
}

}  // namespace
}  // namespace tarnel::common
