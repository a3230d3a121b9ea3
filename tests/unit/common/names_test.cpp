/*
 * Checks is_volume_name and is_object_name against sample names. Letters, digits, '.', '_' and '-'
 * pass, while an empty name, a leading '.', '-' or '_', a slash, a space or non-ASCII bytes fail.
 */
#include "common/names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarnel::common {
namespace {

TEST(Names, VolumeNamesAreOnePlainPathComponent) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"data", true},         {"Data_1.v-2", true}, {"9", true},   {"", false},    {".", false},
      {"..", false},          {"-x", false},        {"_x", false}, {"a/b", false}, {"a b", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_volume_name(c.name), c.valid) << c.name;
}

TEST(Names, ObjectNamesAreVolumeNamesOfAtMost128Characters) {
  EXPECT_TRUE(is_object_name(std::string(128, 'a')));
  EXPECT_FALSE(is_object_name(std::string(129, 'a')));
  // 129 characters still pass as a volume name, so the 128 limit belongs to object names alone.
  EXPECT_TRUE(is_volume_name(std::string(129, 'a')));
  EXPECT_FALSE(is_object_name(".hidden"));
}

}  // namespace
}  // namespace tarnel::common
