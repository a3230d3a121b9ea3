/*
 * Checks the Docker request helpers. These map error text to an HTTP status, strip the API version
 * prefix, decode query pairs and parse a bounded JSON object body. They also match routes with
 * segment patterns and name the routes that are not served. Each helper is called directly, with
 * no server running.
 */
#include "guest-agent/docker/docker_request.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "guest-agent/docker/docker_route.hpp"
#include "guest-agent/docker/json_body.hpp"
#include "guest-agent/docker/reply.hpp"
#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {
namespace {

namespace http = boost::beast::http;

TEST(DockerStatus, FailuresAreMappedByTheirText) {
  // Conflict words outrank "not found", and the 501 words outrank "invalid". Text that matches no
  // rule, including the empty string, gives 500.
  const std::vector<std::pair<std::string, int>> cases{
      {"No such container: web", 404},
      {"image NOT FOUND", 404},
      {"volume not_found", 404},
      {"volume x not found: in use by web", 409},  // a conflict word overrides "not found"
      {"name already in use", 409},
      {"Conflict with web", 409},
      {"network is used by web", 409},
      {"unsupported network mode \"host\"", 501},
      {"not implemented", 501},
      {"log time ranges not supported", 501},
      {"invalid host port; automatic port allocation is unsupported", 501},  // the 501 rule first
      {"invalid container port", 400},
      {"command is required", 400},
      {"size must be positive", 400},
      {"only TCP port mappings are supported", 400},
      {"unknown field x", 400},
      {"containerd unavailable", 503},
      {"network is not ready", 503},
      {"container is running", 500},
      {"", 500},
  };
  for (const auto& [message, status] : cases) {
    EXPECT_EQ(static_cast<int>(status_for_message(message)), status) << message;
  }
}

TEST(DockerRequestPath, TheApiVersionIsStrippedAsAPattern) {
  // The prefix "/v<digits>.<digits>" is removed even without a following slash. So "/v1.47x/y"
  // becomes "x/y" and "/v1.47" becomes "/". "/v1" has no dot and is left alone.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/v1.47/containers/json", "/containers/json"},
      {"/v1.24/info", "/info"},
      {"/v1.47", "/"},
      {"/v1.47x/y", "x/y"},  // a pattern, not a segment
      {"/version", "/version"},
      {"/v1/info", "/v1/info"},
      {"/vx.1/info", "/vx.1/info"},
  };
  for (const auto& [path, stripped] : cases) EXPECT_EQ(without_api_version(path), stripped) << path;
}

TEST(DockerRequestQuery, PairsAreDecodedAndTheLastValueWins) {
  // "+" decodes to a space, a repeated key keeps its last value, a key without "=" maps to "", and
  // a malformed escape such as "%zz" is kept as it is.
  const auto query =
      parse_query("all=1&filters=%7B%22name%22%3A%5B%22a+b%22%5D%7D&x=1&x=2&flag&bad=%zz");
  EXPECT_EQ(query.at("all"), "1");
  EXPECT_EQ(query.at("filters"), R"({"name":["a b"]})");
  EXPECT_EQ(query.at("x"), "2");
  EXPECT_EQ(query.at("flag"), "");
  EXPECT_EQ(query.at("bad"), "%zz");
  // Only "1" and "true" in any letter case count as true.
  for (const auto* yes : {"1", "true", "TRUE", "True"}) EXPECT_TRUE(is_true_flag(yes)) << yes;
  for (const auto* no : {"0", "false", "yes", "", "truee"}) EXPECT_FALSE(is_true_flag(no)) << no;
}

// A body of values just past the limit, of the shape given by `value`.
std::string values_past_the_limit(const std::string& value) {
  // The list gets max_json_values items; with the object and the list themselves, that is two
  // values past the limit.
  std::string body = "{\"Cmd\":[";
  for (std::size_t i = 1; i < max_json_values; ++i) body += value + ",";
  return body + value + "]}";
}

TEST(DockerRequestBody, OneJsonObjectOrTheRefusal) {
  const std::string too_many = "invalid JSON body: more than 200000 values";
  const std::vector<std::pair<std::string, std::string>> refusals{
      {"[1]", "invalid JSON object"},
      {"\"x\"", "invalid JSON object"},
      {"{} {}", "invalid JSON body: trailing data or oversized request"},
      {"{}x", "invalid JSON body: trailing data or oversized request"},
      // In our words, not the JSON library's.
      {"{\"Memory\":1e400}", "invalid JSON body: a number is too large"},
      {"{\"Memory\":-1e400}", "invalid JSON body: a number is too large"},
      // What one body may make is bounded, whatever the values are: the object holds one more.
      {values_past_the_limit("0"), too_many},
      {values_past_the_limit("[]"), too_many},
      {values_past_the_limit("{}"), too_many},
  };
  for (const auto& [body, message] : refusals) {
    const auto parsed = parse_json_object(body);
    ASSERT_FALSE(parsed) << body;
    EXPECT_EQ(parsed.error().message(), message) << body;
  }
  const auto broken = parse_json_object("{\"a\":");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("invalid JSON body: parse error at line 1"))
      << broken.error().message();
  // An empty body is taken as an empty object.
  EXPECT_EQ(*parse_json_object(""), nlohmann::json::object());
  EXPECT_EQ(*parse_json_object(" {\"Image\":\"a\"}\n"), (nlohmann::json{{"Image", "a"}}));
  // The limit itself is taken: the object and its list are two of the values.
  std::string at_the_limit = "{\"Cmd\":[0";
  // One zero plus max_json_values − 3 more makes max_json_values − 2 items. Adding the object and
  // the list gives exactly max_json_values.
  for (std::size_t i = 3; i < max_json_values; ++i) at_the_limit += ",0";
  at_the_limit += "]}";
  const auto taken = parse_json_object(at_the_limit);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_EQ((*taken)["Cmd"].size(), max_json_values - 2);
}

TEST(DockerRoutes, PatternsMatchSegmentsAndCollectDecodedParameters) {
  boost::asio::io_context io;
  // The socket is never connected; the stream exists only because DockerRequest needs one.
  HttpStream stream{boost::asio::local::stream_protocol::socket(io)};
  boost::beast::flat_buffer buffer;
  http::request_parser<http::empty_body> head;
  RouteTable table;
  const DockerHandler nothing = [](DockerRequest&) -> boost::asio::awaitable<void> { co_return; };
  table.add(http::verb::get, "/containers/{id}/json", nothing);
  table.add(http::verb::delete_, "/containers/{id}", nothing);
  table.add(http::verb::get, "/images/{name*}/json", nothing);
  struct Case {
    http::verb method;
    std::string path;
    std::string route;  // empty: no match
    std::vector<std::string> params;
  };
  // {id} matches exactly one non-empty segment and is percent-decoded. {name*} spans slashes and
  // colons but must not be empty, so "/images/json" matches nothing. The route field is only a
  // label; what matters is whether it is empty.
  const std::vector<Case> cases{
      {http::verb::get, "/containers/web/json", "inspect", {"web"}},
      {http::verb::get, "/containers/a%20b/json", "inspect", {"a b"}},
      {http::verb::get, "/containers//json", "", {}},
      {http::verb::post, "/containers/web/json", "", {}},
      {http::verb::get, "/containers/web/json/x", "", {}},
      {http::verb::delete_, "/containers/web", "remove", {"web"}},
      {http::verb::get, "/images/localhost:5000/a/b:1/json", "image", {"localhost:5000/a/b:1"}},
      {http::verb::get, "/images/json", "", {}},
  };
  for (const auto& c : cases) {
    DockerRequest request{stream, buffer, head, c.path, {}, {}, false};
    const DockerHandler* handler = table.match(c.method, request);
    EXPECT_EQ(handler != nullptr, !c.route.empty()) << c.path;
    if (handler != nullptr) {
      EXPECT_EQ(request.params, c.params) << c.path;
    }
  }
}

TEST(DockerRoutes, RefusalsNameWhatIsNotServed) {
  // A container name is shown as {id}, while the parts after it stay as sent. Any path under a
  // volume is named "volume subresource".
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"POST", "/containers/web/export", "POST /containers/{id}/export"},
      {"GET", "/containers/web/archive/x", "GET /containers/{id}/archive/x"},
      {"POST", "/containers/prune", "POST /containers/prune"},
      {"POST", "/volumes/data/x", "volume subresource"},
      {"GET", "/swarm", "GET /swarm"},
      {"GET", "/", "GET /"},
  };
  for (const auto& [method, path, named] : cases) {
    EXPECT_EQ(unsupported_request(method, path), named) << path;
  }
}

}  // namespace
}  // namespace tarnel::agent::docker
