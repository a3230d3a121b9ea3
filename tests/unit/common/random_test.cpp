/*
 * Checks the shape of random_hex and random_uuid output, and that two calls give different text.
 */
#include "common/random.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace tarnel::common {
namespace {

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

TEST(Random, HexHasTwoLowerCaseDigitsPerByteAndDiffersEachTime) {
  // Zero bytes must give an empty string, and each byte gives exactly two lowercase hex digits.
  for (std::size_t bytes : {0u, 2u, 8u, 32u}) {
    const auto text = random_hex(bytes);
    EXPECT_EQ(text.size(), 2 * bytes);
    EXPECT_TRUE(std::ranges::all_of(text, is_lower_hex)) << text;
  }
  EXPECT_NE(random_hex(16), random_hex(16));
}

TEST(Random, UuidsAreVersion4HyphenatedLowerCase) {
  const auto id = random_uuid();
  ASSERT_EQ(id.size(), 36u);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE(is_lower_hex(id[i])) << id;
    }
  }
  // Index 14 holds the version digit and index 19 the variant, whose top bits allow only 8, 9, a
  // or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  EXPECT_NE(random_uuid(), id);
}

}  // namespace
}  // namespace tarnel::common
