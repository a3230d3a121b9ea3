/*
 * Drives VmWatch one wake-up at a time against a fake VM whose reported states are scripted as
 * queues, and checks when the guest is asked to stop, when it is powered off and when the watch
 * ends. The fixture creates the VM through the fake bridge and keeps the shared fake so tests can
 * script it. It builds the watch only in start(), after the fake is set up, with a 30 s grace
 * period. Each step() returns false while the watch goes on, true once it has seen the VM stopped,
 * or an error. Tests then count the bridge calls the fake logged and the log lines written, and
 * check their order.
 */
#include "daemon/runner/vm_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/async_runner.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/runner/log_capture.hpp"
#include "tests/unit/virtualization/fake_vm.hpp"

namespace tarnel::daemon::runner {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using test::occurrences;

// Log lines counted below; each test expects them a fixed number of times, so a message written on
// every step would break the counts.
constexpr const char* requested = "Guest shutdown requested";
constexpr const char* unavailable = "Guest shutdown unavailable; waiting for force-stop timeout";
// The 30s in this text matches the grace period passed to the watch in start().
constexpr const char* forcing =
    "Guest did not stop within 30s; forcing power off (unsaved guest data may be lost)";
constexpr const char* running = "VM is running; guest boot/provisioning progress is in serial.log";

// A watch over a fake VM that has been started, with time in the test's hands: each step is
// one wake-up at the given offset from a fixed start.
class VmWatchTest : public ::testing::Test {
 protected:
  // Builds the VM with 1 CPU and 512 MiB (512 << 20 bytes); fake_ is the scripted object behind
  // the VM's handle, so a test's changes to it reach the bridge calls.
  VmWatchTest() {
    auto made =
        vz::VirtualMachine::create("/vms/devbox", 1, 512ull << 20, "02:00:00:00:00:01", "[]");
    vm_.emplace(std::move(*made));
    fake_ = vz::fake::vm(vm_->handle());
  }

  // Tests fill the fake's queues before calling this; reporter_ is still null here except in the
  // metrics test, which sets it first.
  void start() {
    vm_->start();
    watch_.emplace(*vm_, "devbox", reporter_, seconds(30));
  }

  // Every wake-up is placed at a base of 500 s plus the offset, so step(seconds(30)) falls exactly
  // 30 s after step(seconds(0)); signalled marks a stop signal arriving before that wake-up.
  common::Result<bool> step(milliseconds at, bool signalled = false) {
    return watch_->step(signalled, {MonotonicTime{} + seconds(500) + at, {}});
  }

  // Counts one named bridge call in the fake's call log, read under the fake's mutex.
  std::size_t count(const std::string& call) {
    std::lock_guard lock(fake_->mutex);
    return std::count(fake_->calls.begin(), fake_->calls.end(), call);
  }

  std::optional<vz::VirtualMachine> vm_;
  std::shared_ptr<vz::fake::FakeVm> fake_;
  Reporter* reporter_ = nullptr;
  std::optional<VmWatch> watch_;
};

// A signal while the VM starts is acted on once it runs; a second signal changes nothing.
TEST_F(VmWatchTest, ASignalWhileStartingRequestsShutdownOnceTheVmRuns) {
  test::LogCapture log;
  // Three starting states then running: steps at 0, 200 and 400 ms see the VM starting, so the
  // signals given at 0 and 400 ms are held, and the request goes out at 600 ms when the VM is
  // first seen running.
  fake_->on_start = {TARNEL_VM_STARTING, TARNEL_VM_STARTING, TARNEL_VM_STARTING, TARNEL_VM_RUNNING};
  // After the request the guest reports stopping twice, then stopped; with steps at 800, 1000 and
  // 1200 ms the watch ends at 1200 ms.
  fake_->on_stop_request = {TARNEL_VM_STOPPING, TARNEL_VM_STOPPING, TARNEL_VM_STOPPED};
  start();
  EXPECT_EQ(step(milliseconds(0), true), false);
  EXPECT_EQ(step(milliseconds(200)), false);
  EXPECT_EQ(step(milliseconds(400), true), false);
  EXPECT_EQ(count("request_stop"), 0u);
  EXPECT_EQ(step(milliseconds(600)), false);
  EXPECT_EQ(count("request_stop"), 1u);
  // A signal after the request has been sent must not send another one.
  EXPECT_EQ(step(milliseconds(800), true), false);
  EXPECT_EQ(step(milliseconds(1000)), false);
  EXPECT_EQ(step(milliseconds(1200)), true);
  EXPECT_EQ(count("request_stop"), 1u);
  EXPECT_EQ(count("force_stop"), 0u);
  auto text = log.text();
  EXPECT_EQ(occurrences(text, running), 1u) << text;
  EXPECT_EQ(occurrences(text, requested), 1u) << text;
  EXPECT_EQ(occurrences(text, "VM stopped"), 1u) << text;
  // The running notice comes before the request and the request before the stop, even though the
  // first signal arrived while starting.
  EXPECT_LT(text.find(running), text.find(requested));
  EXPECT_LT(text.find(requested), text.find("VM stopped"));
}

// The grace period runs from the first signal, not from the request: here the request comes
// 10 s after the signal and the power-off 20 s after the request. The forced stop is repeated
// until the VM is seen stopped (the bridge gives the machine one); the warning is not. A guest
// that ignores the request may stay running or stay stopping.
TEST_F(VmWatchTest, AGuestIgnoringTheRequestIsPoweredOffThirtySecondsAfterTheFirstSignal) {
  // The same timeline runs twice: once with a guest that stays running, once with one that stays
  // stopping, after the request and after the first two forced stops.
  for (std::int32_t ignoring : {TARNEL_VM_RUNNING, TARNEL_VM_STOPPING}) {
    SCOPED_TRACE(ignoring);
    test::LogCapture log;
    // A fresh VM and fake for each pass, replacing the ones the constructor made, so each pass
    // starts from a VM that has never run.
    auto made =
        vz::VirtualMachine::create("/vms/devbox", 1, 512ull << 20, "02:00:00:00:00:01", "[]");
    vm_.emplace(std::move(*made));
    fake_ = vz::fake::vm(vm_->handle());
    // Ten starting states then running: steps at seconds 0 to 9 see starting, so the request is
    // sent at second 10 although the first signal came at second 0.
    fake_->on_start = std::deque<std::int32_t>(10, TARNEL_VM_STARTING);
    fake_->on_start.push_back(TARNEL_VM_RUNNING);
    fake_->on_stop_request = {ignoring};
    // The first two forced stops leave the guest as it was and the third stops it; force_stop is
    // thus called at 30, 31 and 32 s, and the stopped state is seen at 33 s.
    fake_->on_force_stop = {ignoring, ignoring, TARNEL_VM_STOPPED};
    start();
    for (int second = 0; second < 30; ++second) {
      // A second signal at 15 s must not restart the grace period, which still ends 30 s after the
      // signal at 0 s.
      ASSERT_EQ(step(seconds(second), second == 0 || second == 15), false);
      EXPECT_EQ(count("request_stop"), second < 10 ? 0u : 1u) << second;
    }
    // One millisecond before the deadline nothing is forced; at exactly 30 s the first power-off
    // is sent.
    EXPECT_EQ(step(milliseconds(29'999)), false);
    EXPECT_EQ(count("force_stop"), 0u);
    EXPECT_EQ(step(seconds(30)), false);
    EXPECT_EQ(count("force_stop"), 1u);
    EXPECT_EQ(step(seconds(31)), false);
    EXPECT_EQ(count("force_stop"), 2u);
    EXPECT_EQ(step(seconds(32)), false);
    EXPECT_EQ(step(seconds(33)), true);
    EXPECT_EQ(count("force_stop"), 3u);
    EXPECT_EQ(count("request_stop"), 1u);
    auto text = log.text();
    EXPECT_EQ(occurrences(text, requested), 1u) << text;
    EXPECT_EQ(occurrences(text, forcing), 1u) << text;
    EXPECT_EQ(occurrences(text, "VM stopped"), 1u) << text;
  }
}

TEST_F(VmWatchTest, ARefusedRequestIsLoggedOnceAndThePowerOffStillFollows) {
  test::LogCapture log;
  fake_->stop_refusal = "";
  start();
  EXPECT_EQ(step(seconds(0)), false);
  // The signal comes at second 1, and the refused request is made on that same step; no step here
  // falls at 30 s.
  for (int second = 1; second < 30; ++second) ASSERT_EQ(step(seconds(second), second == 1), false);
  EXPECT_EQ(count("request_stop"), 1u);
  EXPECT_EQ(count("force_stop"), 0u);
  // 31 s is 30 s after the signal at 1 s, so this step forces the power-off, and the next one sees
  // the VM stopped.
  EXPECT_EQ(step(seconds(31)), false);
  EXPECT_EQ(step(seconds(32)), true);
  EXPECT_EQ(count("force_stop"), 1u);
  auto text = log.text();
  EXPECT_EQ(occurrences(text, unavailable), 1u) << text;
  // The refusal is logged once with the bridge's error text, and the requested notice is never
  // written.
  EXPECT_EQ(occurrences(text, "error=Guest cannot accept a shutdown request"), 1u) << text;
  EXPECT_EQ(occurrences(text, requested), 0u) << text;
  EXPECT_EQ(occurrences(text, forcing), 1u) << text;
}

TEST_F(VmWatchTest, AGuestThatPowersItselfOffEndsTheWatchWithoutAnyRequest) {
  // The guest reaches stopped by itself on the third step; with no signal, no request or power-off
  // is sent, and no read_metrics call is made.
  fake_->on_start = {TARNEL_VM_STARTING, TARNEL_VM_RUNNING, TARNEL_VM_STOPPED};
  start();
  EXPECT_EQ(step(seconds(0)), false);
  EXPECT_EQ(step(seconds(1)), false);
  EXPECT_EQ(step(seconds(2)), true);
  EXPECT_EQ(count("request_stop") + count("force_stop") + count("read_metrics"), 0u);
}

TEST_F(VmWatchTest, AFailureTheBridgeReportsEndsTheWatch) {
  start();
  EXPECT_EQ(step(seconds(0)), false);
  // Set after the first step, the failure text comes back unchanged as the next step's error
  // message.
  fake_->failure = "The virtual machine stopped unexpectedly.";
  auto stepped = step(seconds(1));
  ASSERT_FALSE(stepped);
  EXPECT_EQ(stepped.error().message(), "The virtual machine stopped unexpectedly.");
}

// The metrics see the VM state, "stopping" from the signal on, and the newest telemetry line.
TEST_F(VmWatchTest, TheMetricsFollowTheVmAndItsTelemetry) {
  // A real Reporter on an async executor, writing under a temporary root with a devbox directory,
  // so the watch has metrics and runtime state to update.
  test::AsyncRunner runner;
  test::TempDir root;
  std::filesystem::create_directories(root / "devbox");
  VmConfig config;
  config.id = "6f1c2a9e-4b21-4c3d-8e5f-0a1b2c3d4e5f";
  config.name = "devbox";
  config.cpus = 1;
  config.memory_mib = 512;
  config.disk_gib = 2;
  auto reporter = Reporter::create(runner.executor(), root.path(), root / "devbox", config);
  ASSERT_TRUE(reporter) << reporter.error().message();
  // Set before start() so the watch is built with this reporter.
  reporter_ = &*reporter;
  // The guest still reports running on the step that sends the request, yet the metrics must
  // already say stopping.
  fake_->on_stop_request = {TARNEL_VM_RUNNING, TARNEL_VM_STOPPING, TARNEL_VM_STOPPED};
  start();

  const std::string line =
      R"({"version":1,"ipv4":"192.168.64.2","boot_id":"b","cpu_total":10,"cpu_idle":5,)"
      R"("memory_total_bytes":536870912,"memory_available_bytes":0,"disk_total_bytes":1024,)"
      R"("disk_free_bytes":0,"uptime_seconds":7})";
  // Expected state, and whether guest data is present, after each step one second apart; guest
  // data shows only in the running row.
  const struct {
    bool signalled;
    const char* state;
    bool guest;
  } steps[] = {
      {false, "starting", false}, {false, "running", true},   {true, "stopping", false},
      {false, "stopping", false}, {false, "stopping", false}, {false, "stopped", false},
  };
  // Opens the fake's telemetry channel so the lines sent below reach the watch.
  fake_->connect();
  int second = 0;
  for (const auto& expected : steps) {
    SCOPED_TRACE(second);
    fake_->send(line + "\n");
    ASSERT_TRUE(step(seconds(second++), expected.signalled));
    auto snapshot = reporter->metrics().latest();
    EXPECT_EQ(snapshot.state, expected.state);
    EXPECT_EQ(snapshot.guest.has_value(), expected.guest);
    EXPECT_EQ(reporter->runtime().address().has_value(), expected.guest);
    // The line is sent just before each step, so every snapshot is expected to hold a sample 0 ms
    // old.
    EXPECT_EQ(snapshot.guest_sample_age_ms, 0u);
  }
  // One read_metrics call per step, six in all.
  EXPECT_EQ(count("read_metrics"), 6u);
}

}  // namespace
}  // namespace tarnel::daemon::runner
