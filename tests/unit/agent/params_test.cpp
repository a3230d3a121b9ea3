/*
 * Checks the decoders that turn a method's JSON params into typed records. decode_target_options
 * reads each known member into its field and treats a null member or null params as absent. It
 * refuses unknown members, wrong types and a timeout outside 0 to 300 seconds, with a message that
 * names the member. decode_network_params accepts only name and labels.
 */
#include "guest-agent/rpc/params.hpp"

#include <gtest/gtest.h>

namespace tarnel::agent {
namespace {

using nlohmann::json;

TEST(TargetOptions, DecodesEveryMemberAndReadsNullAsAbsent) {
  auto options = decode_target_options(json{{"id", "web"},
                                            {"name", "n"},
                                            {"labels", {{"a", "b"}}},
                                            {"all", false},
                                            {"force", true},
                                            {"timeout", 300},
                                            {"tail", -1},
                                            {"command", {"sh", "-c", "true"}},
                                            {"stdin", "input"},
                                            {"image", nullptr}});
  ASSERT_TRUE(options) << options.error().message();
  EXPECT_EQ(options->id, "web");
  EXPECT_EQ(options->labels, (Labels{{"a", "b"}}));
  // An explicit false is kept as a value, unlike a missing member.
  EXPECT_EQ(options->all, false);
  EXPECT_TRUE(options->force);
  EXPECT_EQ(options->timeout, 300);
  EXPECT_EQ(options->tail, -1);
  EXPECT_EQ(options->command, (std::vector<std::string>{"sh", "-c", "true"}));
  EXPECT_EQ(options->stdin_data, "input");
  // A null image decodes to an empty string, just like a missing one.
  EXPECT_EQ(options->image, "");

  // Null params as a whole decode to a record whose optional members, such as all and timeout, are
  // unset.
  auto empty = decode_target_options(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->all.has_value());
  EXPECT_FALSE(empty->timeout.has_value());
}

TEST(TargetOptions, RefusesWhatIsNotTheRecord) {
  // The range message lacks the "invalid params:" prefix that shape errors carry, and 301 and -1
  // sit just outside 0..300.
  const std::vector<std::pair<json, std::string>> cases{
      {json{{"timeout", 301}}, "timeout must be 0..300 seconds"},
      {json{{"timeout", -1}}, "timeout must be 0..300 seconds"},
      {json{{"colour", "red"}}, "invalid params: unknown field \"colour\""},
      {json{{"name", 5}}, "invalid params: name must be a string"},
      {json{{"force", "yes"}}, "invalid params: force must be a boolean"},
      {json{{"timeout", 1.5}}, "invalid params: timeout must be an integer"},
      {json{{"labels", {{"a", 1}}}}, "invalid params: labels must be an object of strings"},
      {json{{"env", {"A=1", 2}}}, "invalid params: env must be a list of strings"},
      {json::array(), "invalid params: expected an object"},
      {json("text"), "invalid params: expected an object"},
  };
  for (const auto& [params, message] : cases) {
    auto decoded = decode_target_options(params);
    ASSERT_FALSE(decoded) << params.dump();
    EXPECT_EQ(decoded.error().message(), message) << params.dump();
  }
}

TEST(NetworkParams, AcceptsNameAndLabelsOnly) {
  auto params = decode_network_params(json{{"name", "backend"}, {"labels", {{"k", "v"}}}});
  ASSERT_TRUE(params);
  EXPECT_EQ(params->name, "backend");
  EXPECT_EQ(params->labels, (Labels{{"k", "v"}}));
  // Any other member, such as driver, is refused.
  EXPECT_FALSE(decode_network_params(json{{"driver", "macvlan"}}));
}

}  // namespace
}  // namespace tarnel::agent
