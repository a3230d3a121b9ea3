/*
 * Runs the guest metrics program with its endpoint set to a Unix socket in a temporary directory
 * and acts as the host at the other end. The host socket is created only after the program has
 * started, so the program must keep retrying until it can connect. The test accepts one
 * connection, reads one newline-ended line and checks it is compact JSON with a fixed key order
 * and mutually consistent values. It then closes that connection and expects the program to open a
 * new one. boot_id supplies the value the sample must carry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "nlohmann/json.hpp"
#include "tests/integration/provision/guest_program.hpp"

namespace tarnel::test {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Reads the first whitespace-separated token of the kernel's boot id file, or an empty string if
// the file cannot be read.
std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  in >> id;
  return id;
}

// The endpoint is always a Unix socket here: virtio-vsock context 2 is this machine itself.
TEST(MetricsProgram, RetriesUntilTheHostListensAndSendsSamples) {
  TempDir dir;
  auto endpoint = dir / "metrics.sock";
  GuestProgram program("tarnel-metrics.py", {},
                       {"TARNEL_METRICS_ENDPOINT=unix:" + endpoint.string()});

  // Nobody listens yet: the program keeps retrying and connects once the socket appears.
  StandInSocket host(endpoint);
  // A negative result means no connection arrived within the given limit.
  int connection = host.accept(10);
  ASSERT_GE(connection, 0);
  std::string line = read_until(connection, "\n");
  ASSERT_TRUE(line.ends_with("\n"));
  // Any space in the line fails the check; for example, {"version": 1} would fail.
  EXPECT_EQ(line.find(' '), std::string::npos) << line;

  // ordered_json keeps the keys in the order they were sent, so the ElementsAre check below tests
  // the program's own key order.
  auto sample = nlohmann::ordered_json::parse(line);
  std::vector<std::string> keys;
  for (const auto& [key, value] : sample.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("version", "ipv4", "boot_id", "cpu_total", "cpu_idle",
                                "memory_total_bytes", "memory_available_bytes", "disk_total_bytes",
                                "disk_free_bytes", "uptime_seconds"));
  EXPECT_EQ(sample["version"], 1);
  // ipv4 may be null; only a string value is checked for dotted-quad form.
  if (!sample["ipv4"].is_null()) {
    EXPECT_THAT(sample["ipv4"].get<std::string>(),
                MatchesRegex("[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+"));
  }
  EXPECT_EQ(sample["boot_id"], boot_id());
  EXPECT_GT(sample["cpu_total"].get<std::uint64_t>(), sample["cpu_idle"].get<std::uint64_t>());
  EXPECT_GE(sample["memory_total_bytes"].get<std::uint64_t>(),
            sample["memory_available_bytes"].get<std::uint64_t>());
  EXPECT_GE(sample["disk_total_bytes"].get<std::uint64_t>(),
            sample["disk_free_bytes"].get<std::uint64_t>());
  EXPECT_GT(sample["uptime_seconds"].get<std::uint64_t>(), 0u);

  // A lost connection is followed by a new one.
  ::close(connection);
  // After the host has closed the first connection, the program must connect again; only the
  // version of the new sample is checked.
  connection = host.accept(10);
  ASSERT_GE(connection, 0);
  EXPECT_EQ(nlohmann::json::parse(read_until(connection, "\n"))["version"], 1);
  ::close(connection);
}

}  // namespace
}  // namespace tarnel::test
