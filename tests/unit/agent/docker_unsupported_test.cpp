/*
 * Checks that docker_unsupported answers every request with a 501 whose JSON message names the
 * method and the path. The path loses any query string and any leading /v<digits>.<digits> prefix,
 * and the reply carries Docker's identifying headers.
 */
#include <gtest/gtest.h>

#include "guest-agent/docker/unsupported.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {
namespace {

TEST(DockerUnsupported, NamesTheMethodAndThePathWithoutItsApiVersion) {
  // Only a v followed by digits, a dot and more digits is stripped, so /v1/info and /vx.1/info
  // stay whole.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/v1.47/containers/json?all=1", "/containers/json"},
      {"/v1.24/info", "/info"},
      {"/v1.47", "/"},
      {"/v1.47x/y", "x/y"},  // the version prefix is stripped as a pattern, not a segment
      {"/version", "/version"},
      {"/v1/info", "/v1/info"},
      {"/vx.1/info", "/vx.1/info"},
      {"/tarnel/session", "/tarnel/session"},
  };
  for (const auto& [target, path] : cases) {
    const auto response = docker_unsupported("GET", target);
    EXPECT_EQ(response.result_int(), 501);
    EXPECT_EQ(nlohmann::json::parse(response.body())["message"],
              "Tarnel does not support GET " + path)
        << target;
    EXPECT_EQ(response["API-Version"], "1.47");
    EXPECT_EQ(response["Server"], "Tarnel/containerd");
    EXPECT_EQ(response["OSType"], "linux");
    EXPECT_EQ(response["Docker-Experimental"], "false");
  }
}

TEST(DockerUnsupported, APathThatIsNotUtf8IsStillAnswered) {
  // The HTTP parser lets bytes above 0x7f through in a target.
  const auto response = docker_unsupported("GET", "/caf\xff/x");
  // The invalid byte 0xff becomes the UTF-8 replacement character U+FFFD in the message, so the
  // body still parses as JSON.
  EXPECT_EQ(response.result_int(), 501);
  EXPECT_EQ(nlohmann::json::parse(response.body())["message"],
            "Tarnel does not support GET /caf\xef\xbf\xbd/x");
}

}  // namespace
}  // namespace tarnel::agent
