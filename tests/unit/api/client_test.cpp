/*
 * Tests the daemon client's call against a scripted server on tarneld.sock inside a temporary
 * root. Each coroutine call runs to completion on AsyncRunner. The server answers with prewritten
 * newline-delimited events and records the request lines it receives. The cases cover the request
 * size limit, skipping output events before the result, error events, malformed or cut-short
 * replies, and the message shown when nothing listens.
 */
#include "api/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/limits.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::api {
namespace {

using ::testing::ElementsAre;

// A request whose JSON text is exactly `size` bytes.
Request request_of_size(std::size_t size) {
  // Encodes an empty string param first to measure the fixed overhead. It then pads params with
  // 'p' so the encoded request is exactly size bytes, relying on each padding character encoding
  // as one byte. size must be at least that overhead.
  Request request{1, "x", nlohmann::json("")};
  const auto overhead = encode(request).size();
  request.params = std::string(size - overhead, 'p');
  return request;
}

// Gives each test a fresh temporary root and a runner that drives the client's coroutine to
// completion.
class DaemonClient : public ::testing::Test {
 protected:
  common::Result<nlohmann::json> call_daemon(const Request& request) {
    return runner_.run(call(root_.path(), request));
  }
  // The client is given only the root, so the server must listen at this path under it.
  std::filesystem::path socket_path() const { return root_ / "tarneld.sock"; }

  test::AsyncRunner runner_;
  test::TempDir root_;
};

// The scoped block shuts the server down before the oversized call, so only a check made before
// connecting can give the size message.
TEST_F(DaemonClient, SendsARequestOfExactlyTheLimitAndRefusesOneByteMore) {
  const auto at_limit = request_of_size(max_request_bytes);
  ASSERT_EQ(encode(at_limit).size(), max_request_bytes);
  {
    test::ScriptedServer daemon(socket_path(), R"({"type":"result","data":"ok"})"
                                               "\n");
    auto result = call_daemon(at_limit);
    ASSERT_TRUE(result) << result.error().message();
    // The server receives the encoded request byte for byte, as one line.
    EXPECT_THAT(daemon.requests(), ElementsAre(encode(at_limit)));
  }
  // No daemon is listening now: the size check has to come before any connection attempt.
  auto over = call_daemon(request_of_size(max_request_bytes + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Request exceeds 128 KiB");
}

// The stdout and stderr events are discarded, and only the result event's data is returned.
TEST_F(DaemonClient, DropsOutputEventsAndReturnsTheResult) {
  test::ScriptedServer daemon(socket_path(),
                              "{\"type\":\"stdout\",\"data\":\"a\"}\n"
                              "{\"type\":\"stderr\",\"data\":\"b\"}\n"
                              "{\"type\":\"result\",\"data\":{\"id\":\"c1\"}}\n");
  auto result = call_daemon(Request{1, "container.inspect", nlohmann::json{{"id", "c1"}}});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (nlohmann::json{{"id", "c1"}}));
  EXPECT_THAT(daemon.requests(),
              ElementsAre(R"({"version":1,"method":"container.inspect","params":{"id":"c1"}})"));
}

// name labels the instantiated test, reply is the whole scripted stream, and message is the exact
// expected error text.
struct FailureCase {
  const char* name;
  const char* reply;
  const char* message;
};

class DaemonClientFailure : public DaemonClient,
                            public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DaemonClientFailure, ReportsTheMessage) {
  test::ScriptedServer daemon(socket_path(), GetParam().reply);
  auto result = call_daemon(Request{1, "container.list", std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), GetParam().message);
}

// An error event is rendered as "code: message". A stream without a result, trailing text, and a
// number beyond double range are each reported with the parser's wording and position.
INSTANTIATE_TEST_SUITE_P(
    Replies, DaemonClientFailure,
    ::testing::Values(
        FailureCase{"ErrorEvent",
                    "{\"type\":\"error\",\"code\":\"busy\",\"message\":\"Too many "
                    "active container requests\"}\n",
                    "busy: Too many active container requests"},
        FailureCase{"StreamEndsEarly", "{\"type\":\"stdout\",\"data\":\"partial\"}\n",
                    "Daemon stream ended before completion: incomplete response"},
        FailureCase{"TrailingCharacters", "{\"type\":\"result\",\"data\":1} x\n",
                    "Invalid daemon response: trailing characters at line 1, column 28"},
        FailureCase{"NumberOutOfRange", "{\"type\":\"result\",\"data\":1e400}\n",
                    "Invalid daemon response: number out of range at line 1, column 29"}),
    [](const auto& info) { return std::string(info.param.name); });

// No server is created here, so the message names the socket path and the OS error, then tells the
// user how to start the daemon.
TEST_F(DaemonClient, NamesTheSystemErrorWhenNoDaemonListens) {
  auto result = call_daemon(Request{1, "container.list", std::nullopt});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "Cannot connect to tarneld at " + socket_path().string() +
                ": No such file or directory (os error 2). Open Tarnel or start tarneld.");
}

}  // namespace
}  // namespace tarnel::api
