// The sandbox as the daemon runs it: a VM made by `tarneld vm create` from the built-in blank
// disk, with the seed the daemon stages before every start, booted through the bridge. The
// cases share one VM (each boot costs seconds) and run in the order written; each one boots it
// again if it is not running.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "tests/integration/virtualization/daemon_vm.hpp"
#include "tests/integration/virtualization/guest_shell.hpp"
#include "tests/integration/virtualization/host_snapshot.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "virtualization/linux/sandbox_names.hpp"
#include "virtualization/virtual_machine.hpp"

namespace tarnel::vz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::file_text;
using test::wait_for_state;

constexpr std::uint64_t mib = 1ull << 20;
constexpr std::uint64_t gib = 1ull << 30;

// Waits for `done` to give a value, up to the limit that keeps a broken guest from hanging the
// suite; the services of a first boot come up in some tens of seconds on a loaded machine.
template <class Check>
auto eventually(Check done) -> decltype(done()) {
  auto give_up = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    auto value = done();
    if (value || Clock::now() > give_up) return value;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

std::uint64_t allocated_bytes(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return static_cast<std::uint64_t>(status.st_blocks) * 512;
}

class SandboxServicesTest : public ::testing::Test {
 protected:
  struct Guest {
    test::TempDir root;
    test::DaemonVm made;
    linux_sandbox::SandboxNames names;
    test::HostSnapshot before;
    std::optional<VirtualMachine> vm;
  };

  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    guest_ = new Guest();
    auto& g = *guest_;
    g.made = test::make_daemon_vm(g.root.path(), 1, 512, 2);
    g.names = linux_sandbox::sandbox_names(g.made.directory);
    g.before = test::HostSnapshot::take({g.made.directory.string(), g.names.id});
    const auto& config = g.made.config;
    auto vm = VirtualMachine::create(g.made.directory, config.cpus, config.memory_mib * mib,
                                     config.mac_address, g.made.shares_json);
    ASSERT_TRUE(vm) << vm.error().message();
    g.vm.emplace(std::move(*vm));
  }

  static void TearDownTestSuite() {
    delete guest_;
    guest_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the sandbox needs root";
    ASSERT_TRUE(guest_ && guest_->vm) << "the VM could not be made";
  }

  static Guest& g() { return *guest_; }
  static VirtualMachine& vm() { return *guest_->vm; }

  static void ensure_running() {
    if (vm().state() == VmState::running) return;
    vm().start();
    ASSERT_EQ(wait_for_state(vm(), VmState::running), VmState::running);
  }

  static std::string in_guest(const std::string& command) {
    return test::in_guest(g().names.id, command);
  }

  // The newest telemetry line, once one has arrived.
  static std::optional<nlohmann::json> telemetry() {
    std::array<char, 8192> buffer{};
    return eventually([&]() -> std::optional<nlohmann::json> {
      auto line = vm().read_metrics(buffer);
      if (line.empty()) return std::nullopt;
      return nlohmann::json::parse(line);
    });
  }

  // The guest's address, as the daemon learns it: from the telemetry.
  static std::string guest_address() {
    auto sample = telemetry();
    if (!sample || !(*sample)["ipv4"].is_string()) return "no telemetry";
    return (*sample)["ipv4"];
  }

  // The agent's runtime.info answer once the agent and containerd are up.
  static std::string runtime_info(const std::string& address) {
    std::string last;
    eventually([&] {
      last = test::agent_call(g().made, address, R"({"method":"runtime.info","version":1})");
      return test::answers_runtime_info(last);
    });
    return last;
  }

  static std::string host_key(const std::string& address) {
    auto scanned = test::run_checked({"ssh-keyscan", "-t", "ed25519", address});
    return scanned ? *scanned : "";
  }

  static Guest* guest_;
};

SandboxServicesTest::Guest* SandboxServicesTest::guest_ = nullptr;

TEST_F(SandboxServicesTest, FirstBootProvisionsTheGuestAndReportsItReady) {
  ensure_running();
  // The ready marker is the last command of the first boot's provisioning, with the address.
  auto serial = eventually([&] {
    auto text = file_text(g().made.directory / "serial.log");
    auto marker = text.find("\nTARNEL_GUEST_READY\n");
    return marker != std::string::npos && text.find("inet 192.168.", marker) != std::string::npos
               ? std::optional(text)
               : std::nullopt;
  });
  ASSERT_TRUE(serial) << file_text(g().made.directory / "serial.log");

  // The telemetry program's samples reach the bridge and agree with the caps, so the daemon
  // accepts them.
  auto sample = telemetry();
  ASSERT_TRUE(sample);
  EXPECT_EQ((*sample)["version"], 1);
  EXPECT_EQ((*sample)["memory_total_bytes"], g().made.config.memory_mib * mib);
  EXPECT_LE((*sample)["memory_available_bytes"], (*sample)["memory_total_bytes"]);
  // The built-in image is 1 GiB: its partition grew to the VM's disk before the file system
  // was made.
  EXPECT_GT((*sample)["disk_total_bytes"], gib);
  EXPECT_LE((*sample)["disk_total_bytes"], g().made.config.disk_gib * gib);
  EXPECT_FALSE((*sample)["boot_id"].get<std::string>().empty());
  std::string address = (*sample)["ipv4"];
  EXPECT_TRUE(address.starts_with("192.168.")) << address;

  // The daemon's road into the guest reaches the real agent, which reaches containerd.
  auto containerd = test::run_checked({"containerd", "--version"});
  ASSERT_TRUE(containerd);
  std::istringstream words(*containerd);
  std::string name, module, version;
  words >> name >> module >> version;
  auto info = runtime_info(address);
  EXPECT_NE(info.find(R"("runtime":"containerd")"), std::string::npos) << info;
  EXPECT_NE(info.find("\"" + version + "\""), std::string::npos) << info;

  // The service definitions provisioning wrote are what runs, as their users; BuildKit is not
  // on this host and does not run.
  EXPECT_EQ(in_guest("ps -o user= -C tarnel-agent; ps -o user=,args= -C python3"),
            "root\nalpine   /usr/bin/python3 /usr/local/libexec/tarnel-metrics.py\n");
  EXPECT_EQ(in_guest("/run/tarnel-sandbox/bin/rc-service tarnel-buildkit status; echo $?"),
            " * status: stopped\n3\n");

  // cron runs the hourly trim job, which gives the blocks of a deleted file back to the host.
  EXPECT_EQ(in_guest("pgrep -x cron >/dev/null && grep -c 'run-parts /etc/periodic/hourly' "
                     "/etc/cron.d/tarnel-sandbox-periodic && test -x "
                     "/etc/periodic/hourly/tarnel-trim && echo scheduled"),
            "1\nscheduled\n")
      << file_text(g().made.directory / "serial.log");
  auto disk = g().made.directory / "disk.raw";
  EXPECT_EQ(in_guest("dd if=/dev/urandom of=/var/tmp/fill bs=1M count=64 status=none && sync && "
                     "echo filled"),
            "filled\n");
  auto filled = allocated_bytes(disk);
  EXPECT_EQ(in_guest("rm /var/tmp/fill && /usr/local/sbin/tarnel-trim && echo trimmed"),
            "trimmed\n");
  EXPECT_LT(allocated_bytes(disk) + 48 * mib, filled);
}

TEST_F(SandboxServicesTest, AStopAndAStartKeepTheGuestsFilesAndHostKey) {
  ensure_running();
  auto address = guest_address();
  auto key = host_key(address);
  ASSERT_NE(key.find(" ssh-ed25519 "), std::string::npos) << key;
  EXPECT_EQ(in_guest("echo kept > /home/alpine/marker && echo written"), "written\n");
  // The agent is up before the stop, so that the stop has all services to stop.
  runtime_info(address);

  ASSERT_TRUE(vm().request_stop().has_value());
  EXPECT_EQ(wait_for_state(vm(), VmState::stopped), VmState::stopped);
  // The services stopped in the reverse order of their start.
  auto serial = file_text(g().made.directory / "serial.log");
  auto metrics = serial.rfind("tarnel-metrics stopped");
  auto agent = serial.rfind("tarnel-agent stopped");
  auto containerd = serial.rfind("containerd stopped");
  EXPECT_TRUE(metrics < agent && agent < containerd && containerd != std::string::npos) << serial;

  vm().start();
  ASSERT_EQ(wait_for_state(vm(), VmState::running), VmState::running);
  EXPECT_EQ(in_guest("cat /home/alpine/marker"), "kept\n");
  address = guest_address();
  auto key_again = host_key(address);
  EXPECT_EQ(key_again.substr(key_again.find(' ')), key.substr(key.find(' ')));
  // A later boot starts the enabled services without provisioning again.
  EXPECT_NE(runtime_info(address).find(R"("type":"result")"), std::string::npos);
  serial = file_text(g().made.directory / "serial.log");
  EXPECT_EQ(serial.find("TARNEL_GUEST_READY"), serial.rfind("TARNEL_GUEST_READY"));
}

TEST_F(SandboxServicesTest, AGuestThatIgnoresAStopRequestIsForcedOff) {
  ensure_running();
  // A service whose daemon ignores SIGTERM and whose definition waits an hour for it.
  EXPECT_EQ(
      in_guest("printf '#!/bin/sh\\ntrap \"\" TERM\\nwhile :; do sleep 1; done\\n' "
               "> /usr/local/bin/stubborn && chmod 755 /usr/local/bin/stubborn && "
               "printf '#!/sbin/openrc-run\\ncommand=/usr/local/bin/stubborn\\n"
               "retry=TERM/3600\\n' > /etc/init.d/stubborn && "
               "/run/tarnel-sandbox/bin/rc-service stubborn start 2>/dev/null && echo started"),
      "started\n");
  ASSERT_TRUE(vm().request_stop().has_value());
  EXPECT_EQ(vm().state(), VmState::stopping);
  vm().force_stop();
  EXPECT_EQ(wait_for_state(vm(), VmState::stopped), VmState::stopped);
  EXPECT_EQ(test::guest_pid(g().names.id), "");
}

// A disk filled to its last block: the agent still starts, since nothing of its start needs
// room, and the space comes back through it by removing the volume that holds it.
TEST_F(SandboxServicesTest, AFullDiskDoesNotKeepTheAgentFromStarting) {
  ensure_running();
  const auto address = guest_address();
  runtime_info(address);
  const auto call = [&](const std::string& method, const std::string& volume) {
    return test::agent_call(
        g().made, address,
        R"({"method":")" + method + R"(","params":{"name":")" + volume + R"("},"version":1})");
  };
  ASSERT_TRUE(test::answers_runtime_info(call("volume.create", "hoard")));
  // Whether a small write still finds room (the file system keeps some blocks back for itself).
  const std::string room =
      "if echo x > /var/tmp/probe 2>/dev/null; then echo room; else echo full; "
      "fi; rm -f /var/tmp/probe";
  // fallocate takes the blocks without writing them, so the host's disk does not fill too.
  EXPECT_EQ(in_guest("cd /var/lib/tarnel/volumes/hoard/_data && "
                     "fallocate -l $(( $(stat -f -c %f /) * $(stat -f -c %S /) )) big; i=0; "
                     "while fallocate -l 4096 small$i 2>/dev/null; do i=$((i+1)); done; " +
                     room),
            "full\n");
  EXPECT_EQ(in_guest("/run/tarnel-sandbox/bin/rc-service tarnel-agent restart >/dev/null 2>&1; "
                     "echo $?"),
            "0\n")
      << in_guest("tail -5 /var/log/tarnel-agent.log");
  EXPECT_TRUE(test::answers_runtime_info(runtime_info(address)));
  EXPECT_TRUE(test::answers_runtime_info(call("volume.remove", "hoard")));
  EXPECT_EQ(in_guest(room), "room\n");
}

TEST_F(SandboxServicesTest, DestroyLeavesNothingOfTheSandbox) {
  ensure_running();
  vm().destroy();
  auto after = test::HostSnapshot::take({g().made.directory.string(), g().names.id});
  EXPECT_EQ(after, g().before) << test::added_entries(g().before, after);
}

}  // namespace
}  // namespace tarnel::vz
