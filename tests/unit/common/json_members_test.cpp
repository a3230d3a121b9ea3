#include "common/json_members.hpp"

#include <gtest/gtest.h>

namespace tarnel::common {
namespace {

using nlohmann::json;

// Outside input may have any shape; a lookup never throws and a wrong type reads as absent.
TEST(JsonMembers, AnyShapeReadsAsPresentOrAbsent) {
  const json object = {{"name", "alpine"}, {"count", 3}, {"none", nullptr}};
  ASSERT_NE(find_member(object, "count"), nullptr);
  EXPECT_EQ(*find_member(object, "count"), 3);
  ASSERT_NE(find_member(object, "none"), nullptr);
  EXPECT_TRUE(find_member(object, "none")->is_null());
  EXPECT_EQ(find_member(object, "missing"), nullptr);
  EXPECT_EQ(text_member(object, "name"), "alpine");
  for (const char* name : {"count", "none", "missing"}) EXPECT_EQ(text_member(object, name), "");
  for (const json& other : {json(nullptr), json::array({"name"}), json("name"), json(1)}) {
    EXPECT_EQ(find_member(other, "name"), nullptr) << other;
    EXPECT_EQ(text_member(other, "name"), "") << other;
  }
}

}  // namespace
}  // namespace tarnel::common
