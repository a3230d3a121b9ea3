/*
 * Tests Reporter. create binds the three sockets and publishes a starting snapshot; update(state,
 * optional telemetry line, moment) feeds the reporter. After each update, runtime().address() and
 * metrics().latest() must reflect the VM state, the freshness and plausibility of the last
 * accepted sample, and a host disk probe that runs at most every 2 seconds. Moments come from at,
 * which offsets both clocks from one fixed start, so expected timestamps follow directly from each
 * offset.
 */
#include "daemon/runner/reporter.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "nlohmann/json.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon::runner {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The snapshot limits derive from these values: 2 CPUs, 512 << 20 = 536870912 bytes of memory, and
// 10 GiB = 10737418240 bytes of disk.
VmConfig config() {
  VmConfig config;
  config.id = "6f1c2a9e-4b21-4c3d-8e5f-0a1b2c3d4e5f";
  config.name = "alpine";
  config.cpus = 2;
  config.memory_mib = 512;
  config.disk_gib = 10;
  config.mac_address = mac_address_for(config.id);
  return config;
}

// cpu_total is 1000 + uptime, so samples with different uptimes also differ in CPU ticks. Every
// sample reports 512 − 256 = 256 MiB of memory used and 8 − 6 = 2 GiB of disk used.
std::string sample(const char* ipv4, std::uint64_t uptime = 42) {
  return nlohmann::json{
      {"version", 1},
      {"ipv4", ipv4},
      {"boot_id", "boot"},
      {"cpu_total", 1000 + uptime},
      {"cpu_idle", 900},
      {"memory_total_bytes", 512ull << 20},
      {"memory_available_bytes", 256ull << 20},
      {"disk_total_bytes", 8ull << 30},
      {"disk_free_bytes", 6ull << 30},
      {"uptime_seconds", uptime},
  }
      .dump();
}

std::uint64_t allocated(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  // st_blocks counts 512-byte units, so the product is the bytes the file really occupies, holes
  // excluded.
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

// Writes real data, so blocks are allocated, unlike resize_file, which grows the file with a hole.
void append_mebibytes(const fs::path& path, std::size_t count) {
  std::ofstream file(path, std::ios::binary | std::ios::app);
  const std::string block(1 << 20, 'x');
  for (std::size_t i = 0; i < count; ++i) file << block;
}

class ReporterTest : public ::testing::Test {
 protected:
  fs::path vm_directory() { return root_ / "alpine"; }

  Reporter make() {
    // The VM directory must exist before create is called; a failure throws instead of returning a
    // half-made reporter.
    fs::create_directories(vm_directory());
    auto reporter = Reporter::create(runner_.executor(), root_.path(), vm_directory(), config());
    if (!reporter) throw std::runtime_error(reporter.error().message());
    return std::move(*reporter);
  }

  // An instant `offset` after a fixed start, on both clocks.
  static Moment at(milliseconds offset) {
    // For example, at(1500 ms) has a wall-clock time of 1'700'001'500 ms since the Unix epoch,
    // which is the sampled_at_unix_ms the snapshot reports.
    return {MonotonicTime{} + seconds(1000) + offset,
            std::chrono::system_clock::time_point{} + seconds(1'700'000'000) + offset};
  }

  test::AsyncRunner runner_;
  test::TempDir root_;
};

TEST_F(ReporterTest, StartsTheSocketsWithAStartingSnapshotAndRemovesThemWhenDropped) {
  const char* sockets[] = {"tarneld.sock", "docker.sock", "buildkit.sock"};
  {
    auto reporter = make();
    for (const char* socket : sockets) EXPECT_TRUE(fs::is_socket(root_ / socket)) << socket;
    auto initial = reporter.metrics().latest();
    EXPECT_EQ(
        api::encode(initial),
        R"({"version":1,"vm_name":"alpine","state":"starting","sampled_at_unix_ms":0,)"
        R"("guest_sample_age_ms":null,"cpu_limit":2,"memory_limit_bytes":536870912,)"
        R"("disk_capacity_bytes":10737418240,"host_disk_allocated_bytes":null,"guest":null})");
    // Before any telemetry there is no guest address.
    EXPECT_FALSE(reporter.runtime().address());
  }
  for (const char* socket : sockets) EXPECT_FALSE(fs::exists(root_ / socket)) << socket;
}

TEST_F(ReporterTest, AServiceThatCannotStartUndoesTheOnesBeforeIt) {
  // A directory in place of buildkit.sock makes that bind fail. The sockets already made must be
  // removed, and the directory is left untouched.
  fs::create_directories(root_ / "buildkit.sock");
  fs::create_directories(vm_directory());
  auto reporter = Reporter::create(runner_.executor(), root_.path(), vm_directory(), config());
  ASSERT_FALSE(reporter);
  EXPECT_FALSE(fs::exists(root_ / "tarneld.sock"));
  EXPECT_FALSE(fs::exists(root_ / "docker.sock"));
  EXPECT_TRUE(fs::is_directory(root_ / "buildkit.sock"));
}

// The guest address and figures follow the VM state and the freshness of the telemetry; the
// age of the last accepted sample keeps counting whatever happens.
TEST_F(ReporterTest, GuestFiguresAndAddressOnlyWhileRunningWithAFreshPrivateSample) {
  auto reporter = make();
  struct Step {
    const char* what;
    ReportedState state;
    std::optional<std::string> line;
    milliseconds at;
    const char* address;  // nullptr: none
    bool guest;
    std::optional<std::uint64_t> age_ms;
    std::uint64_t uptime = 0;  // of the figures shown
  };
  // Ages count from the last accepted sample. For example, the sample at 0 is still fresh at 6000
  // ms but not at 6001. The line "{" at 11500 leaves the age at 500, counted from the sample at
  // 11000. The rejected line at 12000 gives age 1000. A public address, or 172.32.x outside
  // 172.16/12, shows figures without an address. Stopping and stopped hide the guest even with a
  // fresh sample.
  const Step steps[] = {
      {"starting, first sample", ReportedState::starting, sample("192.168.64.3", 1),
       milliseconds(0), nullptr, false, 0},
      {"running", ReportedState::running, std::nullopt, milliseconds(200), "192.168.64.3", true,
       200, 1},
      {"6 s old is still fresh", ReportedState::running, std::nullopt, milliseconds(6000),
       "192.168.64.3", true, 6000, 1},
      {"older than 6 s", ReportedState::running, std::nullopt, milliseconds(6001), nullptr, false,
       6001},
      {"a public address", ReportedState::running, sample("203.0.113.5", 9), milliseconds(8000),
       nullptr, true, 0, 9},
      {"a 10/8 address", ReportedState::running, sample("10.1.2.3", 10), milliseconds(9000),
       "10.1.2.3", true, 0, 10},
      {"a 172.16/12 address", ReportedState::running, sample("172.31.0.9", 11), milliseconds(10000),
       "172.31.0.9", true, 0, 11},
      {"just outside 172.16/12", ReportedState::running, sample("172.32.0.9", 12),
       milliseconds(11000), nullptr, true, 0, 12},
      {"an undecodable line changes nothing", ReportedState::running, std::string("{"),
       milliseconds(11500), nullptr, true, 500, 12},
      {"an implausible sample is dropped", ReportedState::running,
       std::string(R"({"version":1,"boot_id":"","cpu_total":0,"cpu_idle":0,)"
                   R"("memory_total_bytes":1,"memory_available_bytes":0,)"
                   R"("disk_total_bytes":1,"disk_free_bytes":0,"uptime_seconds":99})"),
       milliseconds(12000), nullptr, true, 1000, 12},
      {"back on a private address", ReportedState::running, sample("192.168.64.3", 13),
       milliseconds(13000), "192.168.64.3", true, 0, 13},
      {"stopping", ReportedState::stopping, std::nullopt, milliseconds(13200), nullptr, false, 200},
      {"stopped", ReportedState::stopped, sample("192.168.64.3", 14), milliseconds(14000), nullptr,
       false, 0},
      {"stopped and silent", ReportedState::stopped, std::nullopt, milliseconds(30000), nullptr,
       false, 16000},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    reporter.update(step.state, step.line, at(step.at));
    auto address = reporter.runtime().address();
    if (step.address == nullptr) {
      ASSERT_FALSE(address);
      EXPECT_EQ(address.error().message(),
                "VM networking is not ready. Wait for Alpine provisioning to finish.");
    } else {
      ASSERT_TRUE(address);
      EXPECT_EQ(address->to_string(), step.address);
    }
    auto snapshot = reporter.metrics().latest();
    const char* names[] = {"starting", "running", "stopping", "stopped"};
    // Indexing names by the enum value relies on ReportedState being starting, running, stopping,
    // stopped, in that order from 0.
    EXPECT_EQ(snapshot.state, names[static_cast<int>(step.state)]);
    EXPECT_EQ(snapshot.guest_sample_age_ms, step.age_ms);
    // The timestamp always follows the update's moment, even when the sample is older.
    EXPECT_EQ(snapshot.sampled_at_unix_ms, 1'700'000'000'000u + step.at.count());
    ASSERT_EQ(snapshot.guest.has_value(), step.guest);
    if (snapshot.guest) {
      EXPECT_EQ(snapshot.guest->uptime_seconds, step.uptime);
      EXPECT_EQ(snapshot.guest->memory_used_bytes, 256ull << 20);
      EXPECT_EQ(snapshot.guest->disk_used_bytes, 2ull << 30);
    }
  }
}

// The image's real size on the host is read at most every 2 seconds; an unreadable image shows
// as unknown.
TEST_F(ReporterTest, TheHostDiskIsProbedEveryTwoSeconds) {
  auto reporter = make();
  const auto disk = vm_directory() / "disk.raw";
  // 4 MiB of data, then a sparse extension to 10 GiB: the probe should see about 4 MiB allocated.
  // The capacity comes from the config's 10 GiB, not from the file.
  append_mebibytes(disk, 4);
  fs::resize_file(disk, 10ull << 30);

  reporter.update(ReportedState::starting, std::nullopt, at(milliseconds(0)));
  const auto first = allocated(disk);
  // The bound of [4, 5) MiB leaves room for filesystem allocation rounding.
  EXPECT_GE(first, 4u << 20);
  EXPECT_LT(first, 5u << 20);
  EXPECT_EQ(reporter.metrics().latest().host_disk_allocated_bytes, first);
  EXPECT_EQ(reporter.metrics().latest().disk_capacity_bytes, 10ull << 30);

  // The file now holds 8 MiB, but at 1999 ms the value from the probe at 0 is still shown. At 2000
  // ms the file is probed again.
  fs::resize_file(disk, 0);
  append_mebibytes(disk, 8);
  reporter.update(ReportedState::starting, std::nullopt, at(milliseconds(1999)));
  EXPECT_EQ(reporter.metrics().latest().host_disk_allocated_bytes, first);
  reporter.update(ReportedState::starting, std::nullopt, at(milliseconds(2000)));
  EXPECT_EQ(reporter.metrics().latest().host_disk_allocated_bytes, allocated(disk));
  EXPECT_GE(allocated(disk), 8u << 20);

  fs::remove(disk);
  // Once the image is gone, the next probe, at 4000 ms, reports the size as unknown.
  reporter.update(ReportedState::starting, std::nullopt, at(milliseconds(4000)));
  EXPECT_EQ(reporter.metrics().latest().host_disk_allocated_bytes, std::nullopt);
}

}  // namespace
}  // namespace tarnel::daemon::runner
