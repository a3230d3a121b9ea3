#include "virtualization/virtual_machine.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/virtualization/fake_vm.hpp"
#include "virtualization/create_arguments.hpp"

namespace tarnel::vz {
namespace {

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

TEST(SharedRoots, LaterRootsReplaceEarlierOnesOfTheSameName) {
  auto shares = parse_shared_roots(
      R"([{"source":"/a/src","guest":"/a/src","extra":1},{"source":"/b/src","guest":"/b/src"},)"
      R"({"source":"/c","guest":"/c"}])");
  ASSERT_TRUE(shares.has_value());
  EXPECT_EQ(*shares, (SharedDirectories{{"src", "/b/src"}, {"c", "/c"}}));
  EXPECT_EQ(parse_shared_roots("[]"), SharedDirectories{});
}

}  // namespace
}  // namespace tarnel::vz
