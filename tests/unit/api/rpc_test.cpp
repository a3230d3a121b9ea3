/*
 * Checks the line codec for requests and events. encode must give compact JSON with members in a
 * fixed order. decode_request and decode_event accept members in any order, and they refuse
 * malformed, truncated, too deeply nested or out-of-range input with a message that gives a line
 * and column. Encoded text is compared byte for byte, so any change to member order or spacing
 * fails here.
 */
#include "api/rpc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarnel::api {
namespace {

using ::testing::HasSubstr;

TEST(Request, EncodesMembersInFixedOrderAndLeavesOutAbsentParams) {
  // Members come out as version, method, params rather than sorted, and a params of std::nullopt
  // drops the member instead of writing null.
  EXPECT_EQ(encode(Request{1, "container.list", nlohmann::json{{"all", true}}}),
            R"({"version":1,"method":"container.list","params":{"all":true}})");
  EXPECT_EQ(encode(Request{1, "runtime.info", std::nullopt}),
            R"({"version":1,"method":"runtime.info"})");
}

TEST(Request, DecodesMembersInAnyOrderIgnoringUnknownOnes) {
  // Unknown members such as extra are skipped, and params may be any JSON value, here an array.
  auto request = decode_request(R"({"params":[1],"extra":0,"method":"image.list","version":1})");
  ASSERT_TRUE(request) << request.error().message();
  EXPECT_EQ(request->method, "image.list");
  EXPECT_EQ(request->params, nlohmann::json::array({1}));

  auto without_params = decode_request(R"({"version":7,"method":"x"})");
  ASSERT_TRUE(without_params);
  EXPECT_EQ(without_params->version, 7u);
  EXPECT_FALSE(without_params->params);

  // The version must fit in 32 unsigned bits: 4294967296 is one past the largest such value, and a
  // negative number is refused as well.
  EXPECT_FALSE(decode_request(R"({"version":4294967296,"method":"x"})"));
  EXPECT_FALSE(decode_request(R"({"version":-1,"method":"x"})"));
}

TEST(RpcEvent, EncodesTypeFirst) {
  EXPECT_EQ(encode(RpcEvent{RpcEvent::Error{"busy", "Too many active container requests"}}),
            R"({"type":"error","code":"busy","message":"Too many active container requests"})");
  EXPECT_EQ(encode(RpcEvent{RpcEvent::Stdout{"a\n"}}), R"({"type":"stdout","data":"a\n"})");
  // Only type is placed first; the members of the data object come out sorted by key, so b, though
  // written first, follows a.
  EXPECT_EQ(encode(RpcEvent{RpcEvent::Result{nlohmann::json{{"b", 1}, {"a", 2}}}}),
            R"({"type":"result","data":{"a":2,"b":1}})");
}

// One decode_event input and, when it is refused, a piece its error message must contain.
struct DecodeCase {
  const char* line;
  const char* error;  // nullptr: decodes
};

class EventDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(EventDecoding, AcceptsOrRefuses) {
  const auto& c = GetParam();
  auto event = decode_event(c.line);
  if (c.error == nullptr) {
    EXPECT_TRUE(event) << event.error().message();
  } else {
    ASSERT_FALSE(event) << c.line;
    EXPECT_THAT(event.error().message(), HasSubstr(c.error));
    // Every refusal, whatever its cause, must also say where in the line it happened.
    EXPECT_THAT(event.error().message(), HasSubstr("line 1, column"));
  }
}

// Space, tab and CR LF after the object are accepted, but any further value or character is not;
// for a wrong data type only the member's name is checked.
INSTANTIATE_TEST_SUITE_P(
    Lines, EventDecoding,
    ::testing::Values(DecodeCase{R"({"data":"x","type":"stdout"})", nullptr},
                      DecodeCase{R"({"type":"result","data":null}   )", nullptr},
                      DecodeCase{"{\"type\":\"stderr\",\"data\":\"\"}\t\r\n", nullptr},
                      DecodeCase{R"({"type":"stdout"})", "missing field `data`"},
                      DecodeCase{R"({"type":"result"})", "missing field `data`"},
                      DecodeCase{R"({"type":"error","code":"busy"})", "missing field `message`"},
                      DecodeCase{R"({"type":"exit","data":1})", "unknown variant `exit`"},
                      DecodeCase{R"({"type":"stdout","data":"x"} y)", "trailing characters"},
                      DecodeCase{R"({"type":"stdout","data":"x"}{})", "trailing characters"},
                      DecodeCase{R"({"type":"stdout","data":1})", "`data`"},
                      DecodeCase{R"({"type":"stdout",)", "parse error"},
                      // Beyond the range of a double, in either direction.
                      DecodeCase{R"({"type":"result","data":1e400})", "number out of range"},
                      DecodeCase{R"({"type":"result","data":[0,-1e400]})", "number out of range"}));

TEST(RpcEvent, DecodesEveryVariant) {
  auto error = decode_event(R"({"message":"m","code":"c","type":"error"})");
  ASSERT_TRUE(error);
  const auto& e = std::get<RpcEvent::Error>(error->value);
  EXPECT_EQ(e.code, "c");
  EXPECT_EQ(e.message, "m");
  EXPECT_TRUE(error->is_terminal());

  auto result = decode_event(R"({"type":"result","data":{"id":"abc"}})");
  ASSERT_TRUE(result);
  EXPECT_EQ(std::get<RpcEvent::Result>(result->value).data["id"], "abc");

  auto stderr_event = decode_event(R"({"type":"stderr","data":"warn"})");
  ASSERT_TRUE(stderr_event);
  EXPECT_EQ(std::get<RpcEvent::Stderr>(stderr_event->value).data, "warn");
  EXPECT_FALSE(stderr_event->is_terminal());
}

// Nesting is bounded while parsing: a line that nests deeper than any record needs is refused
// with a message, and neither the decoders nor whoever copies or prints the value run out of
// stack on it. Brackets inside strings do not count.
TEST(Decoding, RefusesValuesNestedTooDeeply) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // Counting the outer object, 127 arrays reach a depth of 128, the deepest accepted; re-encoding
  // must reproduce the line exactly.
  const auto deepest_accepted = nested(127);
  auto event = decode_event(R"({"type":"result","data":)" + deepest_accepted + "}");
  ASSERT_TRUE(event) << event.error().message();
  EXPECT_EQ(encode(*event), R"({"type":"result","data":)" + deepest_accepted + "}");
  // Two hundred thousand brackets inside a string are plain characters and do not count toward the
  // limit.
  EXPECT_TRUE(decode_event(R"({"type":"stdout","data":")" + std::string(200'000, '[') + "\"}"));

  const std::string too_deep = R"({"type":"result","data":)" + nested(128) + "}";
  const auto refused = decode_event(too_deep);
  ASSERT_FALSE(refused);
  // The prefix before data's value is 24 characters, so the 128 brackets sit at columns 25 to 152,
  // and the error points at the last one, which opens level 129.
  EXPECT_EQ(refused.error().message(), "recursion limit exceeded at line 1, column 152");

  // One request line within the request limit used to be enough to exhaust the stack.
  const auto request =
      decode_request(R"({"version":1,"method":"x","params":)" + nested(65'000) + "}");
  ASSERT_FALSE(request);
  EXPECT_THAT(request.error().message(), HasSubstr("recursion limit exceeded"));
}

// A line cut anywhere short of its end is refused with a message, never taken for a shorter one.
TEST(Decoding, EveryTruncatedLineIsRefused) {
  const std::string event = R"({"type":"error","code":"busy","message":"m \u00e9"})";
  const std::string request = R"({"version":1,"method":"container.run","params":{"a":[1,2.5]}})";
  ASSERT_TRUE(decode_event(event));
  ASSERT_TRUE(decode_request(request));
  // Every proper prefix, from the empty string to one character short, must fail with a non-empty
  // message; the whole lines passing first shows that the failures come from the cut.
  for (std::size_t cut = 0; cut < event.size(); ++cut) {
    auto decoded = decode_event(std::string_view(event).substr(0, cut));
    ASSERT_FALSE(decoded) << cut;
    EXPECT_FALSE(decoded.error().message().empty());
  }
  for (std::size_t cut = 0; cut < request.size(); ++cut) {
    auto decoded = decode_request(std::string_view(request).substr(0, cut));
    ASSERT_FALSE(decoded) << cut;
    EXPECT_FALSE(decoded.error().message().empty());
  }
}

}  // namespace
}  // namespace tarnel::api
