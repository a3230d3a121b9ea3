/*
 * Tests run_in_foreground over a VM store holding the VM devbox and the fake bridge, with state
 * polled every millisecond. Each test sets script_, which the creation hook in run applies to
 * every fake VM the runner creates. The script's after_call callback lets a test act at a chosen
 * bridge call: count the sockets, raise a signal, or inject a failure. After the run, the test
 * checks the fake's recorded calls, which sockets existed at those moments, and the captured log.
 */
#include "daemon/runner/foreground_runner.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>

#include "common/durable_file.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/runner/log_capture.hpp"
#include "tests/unit/virtualization/fake_vm.hpp"

namespace tarnel::daemon::runner {
namespace {

namespace fs = std::filesystem;
using test::occurrences;

// The three socket files a run with host services creates under the store root; sockets_present
// counts how many of them exist.
constexpr const char* sockets[] = {"tarneld.sock", "docker.sock", "buildkit.sock"};

// Seed writer handed to the store. It creates meta-data, user-data and network-config in order,
// returns the first failure, and ignores its third argument.
common::Result<void> write_test_seed(const fs::path& seed, const VmConfig& config,
                                     std::string_view) {
  if (auto made = common::create_file(seed / "meta-data", config.id); !made) return made;
  if (auto made = common::create_file(seed / "user-data", "#cloud-config\n"); !made) return made;
  return common::create_file(seed / "network-config", config.mac_address);
}

// A VM store with the VM "devbox", and the runner over it with the fake bridge, polling every
// millisecond. The fake VMs the runner creates are kept in `created` and scripted by `script`.
class ForegroundRunnerTest : public ::testing::Test {
 protected:
  ForegroundRunnerTest() {
    // A 1 << 20 byte (1 MiB) image is enough for the store to accept it as the VM's disk.
    test::write_disk_image(work_ / "devbox.raw", 1 << 20);
    VmCreateRequest request;
    request.name = "devbox";
    request.image = work_ / "devbox.raw";
    request.public_key =
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
    request.cpus = 1;
    request.memory_mib = 512;
    request.disk_gib = 1;
    request.write_seed = write_test_seed;
    auto made = store_.create(request);
    // Throwing stops the test before its body runs if the store cannot create devbox.
    if (!made) throw std::runtime_error(made.error().message());
  }

  common::Result<void> run(bool host_services) {
    // While hook lives, each fake VM the runner creates is appended to created_ and passed to
    // script_ when a script has been set.
    vz::fake::CreationHook hook([this](const std::shared_ptr<vz::fake::FakeVm>& vm) {
      created_.push_back(vm);
      if (script_) script_(*vm);
    });
    return runner_.run(
        run_in_foreground(store_, "devbox", host_services, {std::chrono::milliseconds(1)}));
  }

  // Copies the call log of the first created VM while holding that fake's mutex. at(0) throws if
  // no VM was created.
  std::vector<std::string> calls() {
    std::lock_guard lock(created_.at(0)->mutex);
    return created_[0]->calls;
  }

  std::size_t sockets_present() {
    return std::count_if(std::begin(sockets), std::end(sockets),
                         [&](const char* name) { return fs::exists(root_ / name); });
  }

  test::TempDir work_;
  fs::path root_ = work_ / "vms";
  VmStore store_{root_};
  test::AsyncRunner runner_;
  std::function<void(vz::fake::FakeVm&)> script_;
  std::vector<std::shared_ptr<vz::fake::FakeVm>> created_;
};

// SIGTERM while the VM runs asks the guest to shut down once; a SIGINT after it changes
// nothing. The sockets live until the VM has been destroyed.
TEST_F(ForegroundRunnerTest, ASignalStopsTheGuestGracefullyThenTheServicesGo) {
  // The capture must start before the run so that every line the run logs is caught.
  test::LogCapture log;
  std::size_t queries = 0;
  std::size_t sockets_while_running = 0, sockets_at_destroy = 0;
  // A stop request moves the guest through stopping, stopping and then stopped. At the third state
  // query the sockets are counted and SIGTERM is raised; at the fifth, SIGINT must add neither a
  // second request_stop nor a force_stop.
  script_ = [&](vz::fake::FakeVm& vm) {
    vm.on_stop_request = {TARNEL_VM_STOPPING, TARNEL_VM_STOPPING, TARNEL_VM_STOPPED};
    vm.after_call = [&](const std::string& call) {
      if (call == "destroy") sockets_at_destroy = sockets_present();
      if (call != "state") return;
      ++queries;
      if (queries == 3) {
        sockets_while_running = sockets_present();
        std::raise(SIGTERM);
      }
      if (queries == 5) std::raise(SIGINT);
    };
  };
  auto outcome = run(true);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(sockets_while_running, 3u);
  // All three sockets still exist when destroy is called, and none exist once run returns.
  EXPECT_EQ(sockets_at_destroy, 3u);
  EXPECT_EQ(sockets_present(), 0u);

  auto made = calls();
  EXPECT_EQ(made.front(), "start");
  EXPECT_EQ(made.back(), "destroy");
  EXPECT_EQ(std::count(made.begin(), made.end(), "request_stop"), 1);
  EXPECT_EQ(std::count(made.begin(), made.end(), "force_stop"), 0);
  EXPECT_GT(std::count(made.begin(), made.end(), "read_metrics"), 0);
  const auto& fake = *created_.at(0);
  EXPECT_EQ(fake.directory, fs::canonical(root_ / "devbox"));
  EXPECT_EQ(fake.cpus, 1u);
  // 512 MiB is 512 << 20, or 536870912 bytes.
  EXPECT_EQ(fake.memory_bytes, 512ull << 20);
  EXPECT_TRUE(fake.shares_json.starts_with(R"([{"source":)")) << fake.shares_json;
  EXPECT_TRUE(fs::exists(root_ / "devbox" / "seed.iso"));

  auto text = log.text();
  EXPECT_EQ(occurrences(text, "VM starting"), 1u) << text;
  // The serial log sits in the canonical VM directory and is logged exactly once.
  EXPECT_EQ(
      occurrences(text, "serial_log=" + fs::canonical(root_ / "devbox").string() + "/serial.log"),
      1u)
      << text;
  EXPECT_EQ(occurrences(text, "Guest shutdown requested"), 1u) << text;
  EXPECT_EQ(occurrences(text, "VM stopped"), 1u) << text;
}

// Starting and releasing a VM block (the sandbox backend formats its disk and waits for devices
// and cgroups), and so may a state query that finds the guest gone: none of them runs on an
// I/O thread.
TEST_F(ForegroundRunnerTest, BridgeCallsRunOffTheIoThreads) {
  // Records, per call name, whether any call of that name ran where runner_.on_pool_thread() was
  // true. The || keeps a true once it has been seen.
  std::map<std::string, bool> on_io_thread;
  script_ = [&](vz::fake::FakeVm& vm) {
    vm.on_start = {TARNEL_VM_STARTING, TARNEL_VM_RUNNING, TARNEL_VM_STOPPED};
    vm.after_call = [&](const std::string& call) {
      on_io_thread[call] = on_io_thread[call] || runner_.on_pool_thread();
    };
  };
  auto outcome = run(true);
  ASSERT_TRUE(outcome) << outcome.error().message();
  // contains fails the test if a call never happened at all, so an absent call cannot pass as off
  // the thread.
  for (const char* call : {"start", "state", "read_metrics", "destroy"}) {
    ASSERT_TRUE(on_io_thread.contains(call)) << call;
    EXPECT_FALSE(on_io_thread[call]) << call;
  }
}

TEST_F(ForegroundRunnerTest, WithoutServicesNoSocketIsMadeAndNoTelemetryRead) {
  std::size_t sockets_while_running = 0;
  script_ = [&](vz::fake::FakeVm& vm) {
    // Four scripted states give exactly four state queries between start and destroy. The expected
    // call list leaves no room for read_metrics.
    vm.on_start = {TARNEL_VM_STARTING, TARNEL_VM_RUNNING, TARNEL_VM_RUNNING, TARNEL_VM_STOPPED};
    vm.after_call = [&](const std::string& call) {
      // Summing over every query makes a socket seen at any query show up as nonzero.
      if (call == "state") sockets_while_running += sockets_present();
    };
  };
  auto outcome = run(false);
  ASSERT_TRUE(outcome) << outcome.error().message();
  EXPECT_EQ(sockets_while_running, 0u);
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"start", "state", "state", "state", "state", "destroy"}));
}

// A failure the bridge reports ends the run with it, after the VM and the services are gone.
TEST_F(ForegroundRunnerTest, ABridgeFailureEndsTheRunAfterTheTeardown) {
  script_ = [&](vz::fake::FakeVm& vm) {
    // The counter is captured by value and is mutable, so the third state query of this VM sets
    // the failure, under the fake's mutex.
    vm.after_call = [&vm, queries = 0](const std::string& call) mutable {
      if (call == "state" && ++queries == 3) {
        std::lock_guard lock(vm.mutex);
        vm.failure = "The virtual machine stopped unexpectedly.";
      }
    };
  };
  auto outcome = run(true);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "The virtual machine stopped unexpectedly.");
  // Even on failure, destroy is the last bridge call.
  EXPECT_EQ(calls().back(), "destroy");
  EXPECT_EQ(sockets_present(), 0u);
}

// Preparation failures end the run before any VM exists, with nothing left behind.
TEST_F(ForegroundRunnerTest, APreparationFailureEndsTheRunBeforeTheVmExists) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string name;
  };
  // Three cases: an unknown VM name, a shared-roots.json that is not JSON, and a directory where
  // buildkit.sock should be, which makes that service fail to bind.
  const Case cases[] = {
      {"no such VM", [] {}, "missing"},
      {"unreadable shared roots", [&] { std::ofstream(root_ / "shared-roots.json") << "not json"; },
       "devbox"},
      {"a service cannot start", [&] { fs::create_directories(root_ / "buildkit.sock"); },
       "devbox"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // The hook records VMs only so that the test can show none was created.
    vz::fake::CreationHook hook([this](const auto& vm) { created_.push_back(vm); });
    auto outcome = runner_.run(run_in_foreground(store_, c.name, true));
    EXPECT_FALSE(outcome);
    EXPECT_TRUE(created_.empty());
    EXPECT_FALSE(fs::exists(root_ / "tarneld.sock"));
    EXPECT_FALSE(fs::exists(root_ / "docker.sock"));
    // Clears the corrupt roots file before the next case. The buildkit.sock directory stays, which
    // only matters because its case comes last.
    fs::remove(root_ / "shared-roots.json");
  }
}

}  // namespace
}  // namespace tarnel::daemon::runner
