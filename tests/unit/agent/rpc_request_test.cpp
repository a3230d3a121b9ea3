/*
 * Checks decode_strict_request, which accepts a body only when it is one JSON object holding
 * version 1, a method and optionally params, and nothing more.
 */
#include <gtest/gtest.h>

#include "guest-agent/rpc/request.hpp"

namespace tarnel::agent {
namespace {

TEST(StrictRequest, AcceptsTheThreeMembersInAnyOrderWithTrailingWhiteSpace) {
  auto request =
      decode_strict_request(R"({"params":{"name":"v"},"method":"volume.inspect","version":1})"
                            "\n");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->method, "volume.inspect");
  EXPECT_EQ((*request->params)["name"], "v");
  auto bare = decode_strict_request(R"({"version":1,"method":"runtime.info"})");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->params.has_value());
}

TEST(StrictRequest, RefusesAnythingElse) {
  // Each of these is refused: an extra member, versions 0 and 2, a missing version or method, a
  // second value after the object, an array, a version given as text, numbers too large for a
  // double (even inside params), and an empty body.
  for (const char* body : {
           R"({"version":1,"method":"runtime.info","extra":true})",
           R"({"version":2,"method":"runtime.info"})",
           R"({"version":0,"method":"runtime.info"})",
           R"({"method":"runtime.info"})",
           R"({"version":1})",
           R"({"version":1,"method":"runtime.info"} {})",
           R"([{"version":1,"method":"runtime.info"}])",
           R"({"version":"1","method":"runtime.info"})",
           R"({"version":1e400,"method":"runtime.info"})",
           R"({"version":1,"method":"runtime.info","params":{"n":-1e400}})",
           "",
       }) {
    EXPECT_FALSE(decode_strict_request(body)) << body;
  }
}

}  // namespace
}  // namespace tarnel::agent
