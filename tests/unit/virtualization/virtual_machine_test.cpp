#include "virtualization/virtual_machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/virtualization/fake_vm.hpp"
#include "virtualization/bridge_text.hpp"
#include "virtualization/create_arguments.hpp"
#include "virtualization/vm_lifecycle.hpp"

namespace tarnel::vz {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

constexpr std::string_view mac = "02:aa:bb:cc:dd:ee";

VirtualMachine make_vm() {
  auto vm = VirtualMachine::create("/vms/dev", 2, 1 << 30, mac, "[]");
  EXPECT_TRUE(vm.has_value());
  return std::move(*vm);
}

TEST(VirtualMachine, CreateHandsTheArgumentsToTheBridge) {
  auto vm = VirtualMachine::create("/vms/dev", 4, 8ull << 30, mac, R"([{"source":"/src"}])"s);
  ASSERT_FALSE(vm.has_value());  // a root without a guest path is not a shared root
  EXPECT_EQ(vm.error().message(), "Invalid shared roots");

  auto made = VirtualMachine::create("/vms/dev", 4, 8ull << 30, mac,
                                     R"([{"source":"/src","guest":"/src"}])");
  ASSERT_TRUE(made.has_value()) << made.error().message();
  auto fake = fake::vm(made->handle());
  EXPECT_EQ(fake->directory, "/vms/dev");
  EXPECT_EQ(fake->cpus, 4u);
  EXPECT_EQ(fake->memory_bytes, 8ull << 30);
  EXPECT_EQ(fake->mac_address, mac);
  EXPECT_EQ(fake->shares_json, R"([{"source":"/src","guest":"/src"}])");
}

TEST(VirtualMachine, CreateRefusesWhatTheBridgeCannotTake) {
  struct Case {
    std::string directory;
    std::string mac_address;
    std::string shares;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"/vms/\xff", std::string(mac), "[]", "VM path must be UTF-8"},
      {"/vms/a\0b"s, std::string(mac), "[]", "nul byte found in provided data at position: 6"},
      {"/vms/dev", "02:aa\0"s, "[]", "nul byte found in provided data at position: 5"},
      {"/vms/dev", std::string(mac), "[]\0"s, "nul byte found in provided data at position: 2"},
      {"/vms/dev", "02:aa:bb:cc:dd", "[]", "Invalid persisted MAC address"},
      {"/vms/dev", std::string(mac), "{}", "Invalid shared roots"},
  };
  for (const auto& c : cases) {
    auto vm = VirtualMachine::create(c.directory, 1, 1 << 30, c.mac_address, c.shares);
    ASSERT_FALSE(vm.has_value()) << c.message;
    EXPECT_EQ(vm.error().message(), c.message);
  }
}

TEST(VirtualMachine, StateFollowsTheBridgeAndTurnsFailuresIntoErrors) {
  auto vm = make_vm();
  auto fake = fake::vm(vm.handle());
  fake->on_start = {TARNEL_VM_STARTING, TARNEL_VM_RUNNING};
  vm.start();
  EXPECT_EQ(vm.state(), VmState::starting);
  EXPECT_EQ(vm.state(), VmState::running);
  EXPECT_EQ(vm.state(), VmState::running);

  // A backend's message arrives as bytes; what is not UTF-8 becomes U+FFFD.
  fake->failure = "disk \xff gone";
  auto failed = vm.state();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "disk \xEF\xBF\xBD gone");
}

TEST(VirtualMachine, StartingTwiceIsReportedByTheNextStateQuery) {
  auto vm = make_vm();
  vm.start();
  vm.start();
  auto state = vm.state();
  ASSERT_FALSE(state.has_value());
  EXPECT_EQ(state.error().message(), "VM is not in a startable state");
}

TEST(VirtualMachine, RequestStop) {
  struct Case {
    std::optional<std::string> refusal;
    std::optional<std::string> message;  // none: the request was taken
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {""s, "Guest cannot accept a shutdown request"s},
      {"The guest is still booting"s, "The guest is still booting"s},
  };
  for (const auto& c : cases) {
    auto vm = make_vm();
    auto fake = fake::vm(vm.handle());
    fake->stop_refusal = c.refusal;
    vm.start();
    auto stopped = vm.request_stop();
    if (!c.message) {
      ASSERT_TRUE(stopped.has_value());
      EXPECT_EQ(vm.state(), VmState::stopping);
      EXPECT_EQ(vm.state(), VmState::stopped);
    } else {
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error().message(), *c.message);
    }
  }
}

TEST(VirtualMachine, TheVmIsDestroyedExactlyOnce) {
  std::shared_ptr<fake::FakeVm> fake;
  {
    auto vm = make_vm();
    fake = fake::vm(vm.handle());
    VirtualMachine moved = std::move(vm);
    EXPECT_FALSE(fake->destroyed);
  }
  EXPECT_EQ(fake->calls, std::vector<std::string>{"destroy"});

  auto vm = make_vm();
  fake = fake::vm(vm.handle());
  vm.destroy();
  vm.destroy();
  EXPECT_EQ(fake->calls, std::vector<std::string>{"destroy"});
}

TEST(VirtualMachine, ReadMetricsDeliversTheNewestLineOfTheCurrentConnection) {
  auto vm = make_vm();
  auto fake = fake::vm(vm.handle());
  std::array<char, 8192> buffer{};
  EXPECT_EQ(vm.read_metrics(buffer), "");  // no connection yet

  fake->connect();
  fake->send("old\nnew\npart");
  EXPECT_EQ(vm.read_metrics(buffer), "new");
  EXPECT_EQ(vm.read_metrics(buffer), "");
  fake->send("ial\n");
  EXPECT_EQ(vm.read_metrics(buffer), "partial");

  // A new connection starts from an empty buffer.
  fake->send("left");
  fake->connect();
  fake->send("over\n");
  EXPECT_EQ(vm.read_metrics(buffer), "over");
}

// A failed start's text: Apple's description often says only that the start failed.
TEST(StartFailure, TheReasonFollowsTheDescriptionUnlessItAddsNothing) {
  const std::string failed = "The virtual machine failed to start.";
  EXPECT_EQ(with_reason(failed, "The disk image is in use."),
            "The virtual machine failed to start. The disk image is in use.");
  EXPECT_EQ(with_reason(failed, ""), failed);
  EXPECT_EQ(with_reason(failed, "failed to start."), failed);
}

TEST(SharedRoots, LaterRootsReplaceEarlierOnesOfTheSameName) {
  auto shares = parse_shared_roots(
      R"([{"source":"/a/src","guest":"/a/src","extra":1},{"source":"/b/src","guest":"/b/src"},)"
      R"({"source":"/c","guest":"/c"}])");
  ASSERT_TRUE(shares.has_value());
  EXPECT_EQ(*shares, (SharedDirectories{{"src", "/b/src"}, {"c", "/c"}}));
  EXPECT_EQ(parse_shared_roots("[]"), SharedDirectories{});
}

// The backend's start, stop and teardown decisions (VmLifecycle), which the fake makes as the
// macOS backend does.

// Where the fake's clock starts.
constexpr VmLifecycle::Clock::time_point began{};

std::string state_error(const VirtualMachine& vm) {
  auto state = vm.state();
  return state ? "no error" : state.error().message();
}

class VmLifecycleTest : public ::testing::Test {
 protected:
  // Started and seen running.
  void run() {
    fake_->on_start = {TARNEL_VM_RUNNING};
    vm_.start();
    ASSERT_EQ(vm_.state(), VmState::running);
  }

  VirtualMachine vm_ = make_vm();
  std::shared_ptr<fake::FakeVm> fake_ = fake::vm(vm_.handle());
};

// Until the start's handler has run, a machine that still reads stopped has not stopped: the
// runner would take it for a guest that powered off and end.
TEST_F(VmLifecycleTest, AStartIsPendingUntilItsHandlerHasRun) {
  fake_->start_handler_waits = true;
  fake_->on_start = {TARNEL_VM_STOPPED, TARNEL_VM_STOPPED, TARNEL_VM_RUNNING, TARNEL_VM_STOPPED};
  vm_.start();
  EXPECT_EQ(vm_.state(), VmState::starting);
  EXPECT_EQ(vm_.state(), VmState::starting);
  EXPECT_EQ(vm_.state(), VmState::running);
  fake_->finish_start();
  EXPECT_EQ(vm_.state(), VmState::stopped);
}

TEST_F(VmLifecycleTest, AFailedStartIsReportedByTheNextStateQuery) {
  fake_->start_handler_waits = true;
  fake_->on_start = {TARNEL_VM_STOPPED};
  vm_.start();
  EXPECT_EQ(vm_.state(), VmState::starting);
  fake_->finish_start("The virtual machine failed to start. The disk image is in use.");
  EXPECT_EQ(state_error(vm_), "The virtual machine failed to start. The disk image is in use.");
}

// The runner repeats its forced stop until it sees the VM stopped; the machine gets one.
TEST_F(VmLifecycleTest, TheMachineGetsOneForcedStop) {
  run();
  fake_->on_force_stop = {TARNEL_VM_STOPPING, TARNEL_VM_STOPPING, TARNEL_VM_STOPPED};
  for (int call = 0; call < 3; ++call) vm_.force_stop();
  EXPECT_EQ(fake_->machine_stops, 1);
  EXPECT_EQ(vm_.state(), VmState::stopping);
  vm_.force_stop();
  EXPECT_EQ(vm_.state(), VmState::stopping);
  EXPECT_EQ(vm_.state(), VmState::stopped);
  EXPECT_EQ(fake_->machine_stops, 1);
}

// A stop that fails because the machine is already on its way down, or down, is no failure;
// one that leaves it running is.
TEST_F(VmLifecycleTest, AStopErrorCountsOnlyWhileTheMachineStillRuns) {
  struct Case {
    std::int32_t after_stop;
    std::string reported;
  };
  const Case cases[] = {
      {TARNEL_VM_STOPPED, "no error"},
      {TARNEL_VM_STOPPING, "no error"},
      {TARNEL_VM_RUNNING, "Invalid virtual machine state transition."},
  };
  for (const auto& [after_stop, reported] : cases) {
    SCOPED_TRACE(after_stop);
    auto vm = make_vm();
    auto fake = fake::vm(vm.handle());
    fake->on_start = {TARNEL_VM_RUNNING};
    fake->on_force_stop = {after_stop};
    fake->stop_error = "Invalid virtual machine state transition.";
    vm.start();
    vm.force_stop();
    EXPECT_EQ(state_error(vm), reported);
  }
}

// A forced stop that never completes is given up after the limit: the state query reports it,
// so that the runner ends instead of waiting forever.
TEST_F(VmLifecycleTest, AForcedStopThatNeverCompletesFailsAfterTheLimit) {
  run();
  fake_->on_force_stop = {TARNEL_VM_STOPPING};
  vm_.force_stop();
  fake_->now = began + VmLifecycle::stop_limit - 1ms;
  EXPECT_EQ(vm_.state(), VmState::stopping);
  fake_->now = began + VmLifecycle::stop_limit;
  EXPECT_EQ(state_error(vm_), "VM did not stop within 10s of a forced stop");
}

// Teardown forces one stop and waits for it, but no longer than the limit, and not at all once
// the stop has failed; either way it releases the machine and returns.
TEST_F(VmLifecycleTest, TeardownWaitsForTheStopWithinTheLimit) {
  struct Case {
    const char* what;
    std::deque<std::int32_t> after_stop;
    std::optional<std::string> stop_error;
    VmLifecycle::Clock::duration waited;
  };
  const Case cases[] = {
      {"stops",
       {TARNEL_VM_STOPPING, TARNEL_VM_STOPPED},
       std::nullopt,
       2 * VmLifecycle::teardown_poll},
      {"never stops", {TARNEL_VM_STOPPING}, std::nullopt, VmLifecycle::stop_limit},
      {"stop failed",
       {TARNEL_VM_RUNNING},
       "Internal Virtualization error.",
       VmLifecycle::teardown_poll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto vm = make_vm();
    auto fake = fake::vm(vm.handle());
    fake->on_start = {TARNEL_VM_RUNNING};
    fake->on_force_stop = c.after_stop;
    fake->stop_error = c.stop_error;
    vm.start();
    vm.destroy();
    EXPECT_TRUE(fake->destroyed);
    EXPECT_EQ(fake->machine_stops, 1);
    EXPECT_EQ(fake->now - began, c.waited);
  }
}

TEST_F(VmLifecycleTest, TeardownOfAStoppedMachineWaitsForNothing) {
  vm_.destroy();
  EXPECT_TRUE(fake_->destroyed);
  EXPECT_EQ(fake_->machine_stops, 0);
  EXPECT_EQ(fake_->now, began);
}

}  // namespace
}  // namespace tarnel::vz
