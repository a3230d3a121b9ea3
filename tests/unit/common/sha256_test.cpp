/*
 * Checks that Sha256 gives the same "sha256:"-prefixed digest whether fed at once or in pieces,
 * and that sha256_hex returns the bare hex cut to the length asked.
 */
#include "common/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::common {
namespace {

constexpr std::string_view abc_hex =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, PiecesGiveTheDigestOfTheWhole) {
  EXPECT_EQ(Sha256::of("abc"), "sha256:" + std::string(abc_hex));
  EXPECT_EQ(Sha256::of(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  Sha256 pieces;
  // The empty piece in the middle must leave the running state unchanged.
  for (std::string_view piece : {"a", "", "bc"}) pieces.update(piece);
  EXPECT_EQ(pieces.digest(), Sha256::of("abc"));
}

TEST(Sha256, HexIsTheBareDigestCutToTheDigitsAsked) {
  EXPECT_EQ(sha256_hex("abc"), abc_hex);
  EXPECT_EQ(sha256_hex("abc", 24), abc_hex.substr(0, 24));
  // Asking for more than 64 digits gives the whole digest, with no padding and no error.
  EXPECT_EQ(sha256_hex("abc", 100), abc_hex);
}

}  // namespace
}  // namespace tarnel::common
