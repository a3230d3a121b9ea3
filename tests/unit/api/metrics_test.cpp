/*
 * Tests the metrics record's JSON encoding and decoding, and the query_metrics client that fetches
 * the record from the daemon socket. Encoding keeps member order and writes absent optionals and
 * NaN as null. The query sends a fixed request line and reads one reply line of at most 16384
 * bytes. It then checks the protocol version and gives up after about two seconds. Every connect
 * failure maps to one unavailable message.
 */
#include "api/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/async_runner.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::api {
namespace {

using ::testing::ElementsAre;

// Describes a running VM with every optional member set. The guest values 1 to 5 are distinct so
// each one shows which member it lands in.
Metrics running_metrics() {
  Metrics metrics;
  metrics.vm_name = "alpine";
  metrics.state = "running";
  metrics.sampled_at_unix_ms = 1700000000123;
  metrics.guest_sample_age_ms = 450;
  metrics.cpu_limit = 2;
  metrics.memory_limit_bytes = 2147483648;
  metrics.disk_capacity_bytes = 274877906944;
  metrics.host_disk_allocated_bytes = 1048576;
  metrics.guest = GuestMetrics{12.5, 1, 2, 3, 4, 5};
  return metrics;
}

TEST(Metrics, EncodesMembersInRecordOrderWithNulls) {
  auto metrics = running_metrics();
  // version comes first in the output even though running_metrics never sets it, so its default of
  // 1 is written.
  EXPECT_EQ(
      encode(metrics),
      R"({"version":1,"vm_name":"alpine","state":"running","sampled_at_unix_ms":1700000000123,)"
      R"("guest_sample_age_ms":450,"cpu_limit":2,"memory_limit_bytes":2147483648,)"
      R"("disk_capacity_bytes":274877906944,"host_disk_allocated_bytes":1048576,)"
      R"("guest":{"cpu_usage_percent":12.5,"memory_used_bytes":1,"memory_total_bytes":2,)"
      R"("disk_used_bytes":3,"disk_total_bytes":4,"uptime_seconds":5}})");

  metrics.guest->cpu_usage_percent = std::nullopt;
  EXPECT_THAT(encode(metrics), ::testing::HasSubstr(R"("cpu_usage_percent":null)"));
  // NaN has no JSON form, so it is written as null, like an absent value.
  metrics.guest->cpu_usage_percent = std::nan("");
  EXPECT_THAT(encode(metrics), ::testing::HasSubstr(R"("cpu_usage_percent":null)"));

  // Absent members are still written, as null, rather than left out.
  metrics.guest = std::nullopt;
  metrics.guest_sample_age_ms = std::nullopt;
  metrics.host_disk_allocated_bytes = std::nullopt;
  EXPECT_THAT(encode(metrics), ::testing::HasSubstr(R"("guest_sample_age_ms":null,)"));
  EXPECT_THAT(encode(metrics),
              ::testing::HasSubstr(R"("host_disk_allocated_bytes":null,"guest":null})"));
}

TEST(Metrics, RoundTrips) {
  const auto metrics = running_metrics();
  // The comparison goes through encode, so any member that decoding drops or alters shows up as a
  // text difference.
  auto decoded = decode_metrics(encode(metrics));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(encode(*decoded), encode(metrics));
}

class QueryMetrics : public ::testing::Test {
 protected:
  common::Result<Metrics> query() { return runner_.run(query_metrics(root_.path())); }
  std::filesystem::path socket_path() const { return root_ / "tarneld.sock"; }

  test::AsyncRunner runner_;
  test::TempDir root_;
};

TEST_F(QueryMetrics, SendsTheFixedRequestAndDecodesTheReply) {
  test::ScriptedServer daemon(socket_path(), encode(running_metrics()) + "\n");
  auto metrics = query();
  ASSERT_TRUE(metrics) << metrics.error().message();
  EXPECT_EQ(metrics->vm_name, "alpine");
  // The request carries no params member.
  EXPECT_THAT(daemon.requests(), ElementsAre(R"({"version":1,"method":"vm.metrics"})"));
}

struct ReplyCase {
  const char* name;
  std::string reply;
  std::string message;
};

class QueryMetricsFailure : public QueryMetrics, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(QueryMetricsFailure, ReportsTheMessage) {
  test::ScriptedServer daemon(socket_path(), GetParam().reply);
  auto metrics = query();
  ASSERT_FALSE(metrics);
  EXPECT_EQ(metrics.error().message(), GetParam().message);
}

// Builds an otherwise valid reply line that carries a different protocol version.
std::string with_version(int version) {
  auto metrics = running_metrics();
  metrics.version = static_cast<std::uint32_t>(version);
  return encode(metrics) + "\n";
}

// A reply cut off before its newline fails at end of file. 16385 bytes with no newline exceed the
// 16384-byte line limit. A number beyond double range is reported with its position.
INSTANTIATE_TEST_SUITE_P(
    Replies, QueryMetricsFailure,
    ::testing::Values(ReplyCase{"OtherVersion", with_version(2),
                                "Unsupported daemon metrics protocol"},
                      ReplyCase{"EndsBeforeNewline", "{\"version\":1", "unexpected end of file"},
                      ReplyCase{"TooLong", std::string(16385, ' '), "frame too large"},
                      ReplyCase{"NumberOutOfRange", "{\"version\":-1e400}\n",
                                "number out of range at line 1, column 17"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(QueryMetrics, AcceptsALineOfExactlyTheLimit) {
  // White space after the record is allowed, so padding makes a valid line of any length.
  auto line = encode(running_metrics());
  // Pads the line to exactly 16384 bytes before the newline, the longest line accepted.
  line.resize(16384, ' ');
  test::ScriptedServer daemon(socket_path(), line + "\n");
  EXPECT_TRUE(query());
}

TEST_F(QueryMetrics, GivesUpOnASilentDaemonAfterTwoSeconds) {
  // The server accepts the connection but never replies. The 1900 ms lower bound leaves some timer
  // slack below two seconds.
  test::ScriptedServer daemon(socket_path(), "", /*hold_open=*/true);
  const auto started = std::chrono::steady_clock::now();
  auto metrics = query();
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(metrics);
  EXPECT_EQ(metrics.error().message(), "Daemon metrics request timed out");
  EXPECT_GE(waited, std::chrono::milliseconds(1900));
}

TEST_F(QueryMetrics, TreatsEveryConnectFailureAsAnAbsentDaemon) {
  // The second root is a relative path of 200 characters, too long for a Unix socket address on
  // common platforms. Connecting fails for a different reason than a missing socket, yet the
  // message is the same.
  for (const auto& root : {root_.path(), std::filesystem::path(std::string(200, 'r'))}) {
    auto metrics = runner_.run(query_metrics(root));
    ASSERT_FALSE(metrics);
    EXPECT_EQ(metrics.error().message(), "Daemon unavailable. Start tarneld to see VM metrics.");
  }
}

}  // namespace
}  // namespace tarnel::api
