#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/integration/virtualization/guest_shell.hpp"
#include "tests/integration/virtualization/host_snapshot.hpp"
#include "tests/integration/virtualization/vm_directory.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "virtualization/linux/sandbox_names.hpp"
#include "virtualization/virtual_machine.hpp"

namespace tarnel::vz {
namespace {

namespace fs = std::filesystem;
using linux_sandbox::sandbox_names;
using test::wait_for_state;

constexpr std::uint64_t disk_size = 2ull << 30;
constexpr std::uint64_t memory_bytes = 512ull << 20;
constexpr std::uint32_t cpus = 1;
constexpr std::string_view mac = "02:54:61:72:6e:01";

// What a TCP server at `address` sends before closing; the server may still be starting.
std::string read_from(const std::string& address, std::uint16_t port) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0) {
      std::string text;
      char chunk[256];
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;)
        text.append(chunk, static_cast<std::size_t>(n));
      ::close(fd);
      return text;
    }
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return "no connection";
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the sandbox needs root";
    test::make_vm_directory(directory_.path(), disk_size);
    ::chmod(directory_.path().c_str(), 0755);
    before_ = test::HostSnapshot::take(needles());
  }

  void TearDown() override {
    if (::geteuid() != 0) return;
    auto after = test::HostSnapshot::take(needles());
    EXPECT_EQ(after, before_) << test::added_entries(before_, after);
  }

  std::vector<std::string> needles() const { return {directory_.path().string(), names_.id}; }

  VirtualMachine create(std::string shares = "[]") {
    auto vm = VirtualMachine::create(directory_.path(), cpus, memory_bytes, mac, shares);
    EXPECT_TRUE(vm.has_value()) << vm.error().message();
    return std::move(*vm);
  }

  std::string in_guest(const std::string& command) const {
    return test::in_guest(names_.id, command);
  }
  std::string guest_pid() const { return test::guest_pid(names_.id); }

  test::TempDir directory_;
  linux_sandbox::SandboxNames names_ = sandbox_names(directory_.path());
  test::HostSnapshot before_;
};

TEST_F(SandboxTest, TheGuestRunsOnItsOwnDiskNetworkAndCaps) {
  test::TempDir share;
  std::ofstream(share / "from-host") << "shared\n";
  auto vm = create(R"([{"source":")" + share.path().string() + R"(","guest":"/work/src"}])");
  vm.start();
  ASSERT_EQ(wait_for_state(vm, VmState::running), VmState::running);

  struct Check {
    std::string command;
    std::string expected;
  };
  const std::vector<Check> checks = {
      // The root is the guest's disk: its size, not the host's.
      {"stat -f -c %T /", "ext2/ext3\n"},
      // The caps sit above the guest's cgroup root, where it cannot raise them.
      {"grep hierarchical_memory_limit /sys/fs/cgroup/memory/memory.stat",
       "hierarchical_memory_limit " + std::to_string(memory_bytes) + "\n"},
      {"cat /sys/fs/cgroup/cpu/cpu.cfs_quota_us", std::to_string(cpus * 100000) + "\n"},
      // What the guest reads of its memory and CPUs agrees with the caps.
      {"grep MemTotal /proc/meminfo | awk '{print $2 * 1024}'",
       std::to_string(memory_bytes) + "\n"},
      {"grep -c ^processor /proc/cpuinfo", std::to_string(cpus) + "\n"},
      {"grep -c '^cpu[0-9]' /proc/stat", std::to_string(cpus) + "\n"},
      {"cat /sys/class/net/eth0/address", std::string(mac) + "\n"},
      {"cat /mnt/tarnel-shares/src/from-host", "shared\n"},
      // Provisioning from the seed, as cloud-init applies it.
      {"hostname", "devbox\n"},
      {"id -nG alpine | tr ' ' '\\n' | grep -x wheel", "wheel\n"},
      {"getent passwd alpine | cut -d: -f7", "/bin/ash\n"},
      {"cat ~alpine/.ssh/authorized_keys", std::string(test::sandbox_authorized_key) + "\n"},
      {"stat -c '%a %U' ~alpine/.ssh/authorized_keys /etc/doas.d/tarnel.conf",
       "600 alpine\n600 root\n"},
      {"su alpine -c 'doas -n /usr/bin/id -u'", "0\n"},
      // The host's secrets and users' data stay out.
      {"{ ls -A /home /root; ls /etc/ssh | grep ssh_host_ | grep -v ssh_host_ed25519_key; } | "
       "grep -v -e '^/' -e '^$' -e '^alpine$' | wc -l",
       "0\n"},
      {"grep -c -v ':\\*:' /etc/shadow; true", "0\n"},
      // PID 1 is the sandbox's init, in a /proc of the guest's own.
      {"cat /proc/1/comm", "tarnel-sandbox-\n"},
  };
  for (const auto& check : checks)
    EXPECT_EQ(in_guest(check.command), check.expected) << check.command;
  // The guest's SSH host key is its own.
  std::ifstream host_key("/etc/ssh/ssh_host_ed25519_key.pub");
  std::string host_public;
  if (std::getline(host_key, host_public)) {
    EXPECT_EQ(in_guest("cat /etc/ssh/ssh_host_ed25519_key.pub 2>/dev/null").find(host_public),
              std::string::npos);
  }

  // statvfs("/") in the guest gives the partition's figures, a little less than the disk.
  auto blocks = in_guest("stat -f -c '%b %S' /");
  std::istringstream figures(blocks);
  std::uint64_t count = 0, size = 0;
  figures >> count >> size;
  EXPECT_GT(count * size, disk_size * 9 / 10) << blocks;
  EXPECT_LT(count * size, disk_size) << blocks;

  // The host reaches the guest on its address (and sends nothing anywhere else).
  auto address = in_guest("ip -4 -o address show dev eth0 | awk '{print $4}' | cut -d/ -f1");
  ASSERT_TRUE(address.starts_with("192.168.")) << address;
  address.pop_back();
  in_guest("python3 -c \"import socket; s=socket.create_server(('" + address +
           "', 7000)); c,_=s.accept(); c.sendall(b'from guest')\" >/dev/null 2>&1 &");
  EXPECT_EQ(read_from(address, 7000), "from guest");

  // Telemetry reaches the bridge through the socket in place of vsock; only the newest line
  // of a read counts.
  in_guest(
      R"py(python3 -c "import socket,time; s=socket.socket(socket.AF_UNIX); )py"
      R"py(s.connect('/run/tarnel/metrics.sock'); s.sendall(b'older\nnewest\n'); time.sleep(1)")py");
  std::array<char, 8192> line{};
  std::string_view received;
  for (int attempt = 0; attempt < 100 && received.empty(); ++attempt) {
    received = vm.read_metrics(line);
    if (received.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(received, "newest");

  // The console is serial.log.
  in_guest("echo console-line > /dev/hvc0");
  std::string serial;
  for (int attempt = 0; attempt < 100 && serial.find("console-line") == std::string::npos;
       ++attempt) {
    std::ifstream log(directory_ / "serial.log");
    serial.assign(std::istreambuf_iterator<char>(log), {});
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(serial.find("console-line\n"), std::string::npos);

  // The disk file stays sparse, and blocks the guest frees go back to the host on a trim.
  auto allocated = [&] {
    struct stat status {};
    ::stat((directory_ / "disk.raw").c_str(), &status);
    return static_cast<std::uint64_t>(status.st_blocks) * 512;
  };
  EXPECT_LT(allocated(), disk_size / 8);
  EXPECT_EQ(
      in_guest(
          "dd if=/dev/urandom of=/var/tmp/fill bs=1M count=64 status=none && sync && echo filled"),
      "filled\n");
  auto filled = allocated();
  EXPECT_EQ(in_guest("rm /var/tmp/fill && sync && fstrim / && echo trimmed"), "trimmed\n");
  EXPECT_LT(allocated() + (48ull << 20), filled);

  // What the guest writes stays on its disk across a stop and a start.
  EXPECT_EQ(in_guest("echo kept > /var/lib/marker && echo written"), "written\n");
  ASSERT_TRUE(vm.request_stop().has_value());
  EXPECT_EQ(wait_for_state(vm, VmState::stopped), VmState::stopped);
  vm.start();
  ASSERT_EQ(wait_for_state(vm, VmState::running), VmState::running);
  EXPECT_EQ(in_guest("cat /var/lib/marker"), "kept\n");
  vm.destroy();
}

TEST_F(SandboxTest, ForceStopEndsTheGuest) {
  auto vm = create();
  vm.start();
  ASSERT_EQ(wait_for_state(vm, VmState::running), VmState::running);
  vm.force_stop();
  EXPECT_EQ(wait_for_state(vm, VmState::stopped), VmState::stopped);
  auto refused = vm.request_stop();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Guest cannot accept a shutdown request");
  vm.destroy();
}

TEST_F(SandboxTest, TheGuestOutlivesTheThreadThatStartedIt) {
  // The daemon calls the bridge from whichever thread is free; that thread's end is no reason
  // for the guest to stop.
  auto vm = create();
  std::thread([&] {
    vm.start();
    EXPECT_EQ(wait_for_state(vm, VmState::running), VmState::running);
  }).join();
  EXPECT_EQ(in_guest("echo alive"), "alive\n");
  EXPECT_EQ(vm.state(), VmState::running);
  vm.destroy();
}

TEST_F(SandboxTest, TheNextStartRemovesWhatAKilledDaemonLeft) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    // Stands in for tarneld: starts the VM, says so, and waits to be killed.
    ::close(ready[0]);
    auto vm = VirtualMachine::create(directory_.path(), cpus, memory_bytes, mac, "[]");
    if (vm) vm->start();
    bool running = vm && wait_for_state(*vm, VmState::running) == VmState::running;
    (void)!::write(ready[1], running ? "r" : "f", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char state = 0;
  EXPECT_EQ(::read(ready[0], &state, 1), 1);
  ::close(ready[0]);
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  ASSERT_EQ(state, 'r');
  // The guest shuts down with the daemon.
  for (int attempt = 0; attempt < 500 && !guest_pid().empty(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(guest_pid(), "");
  // Its NAT rules and its cgroups stay behind (the veth pair went with the guest's namespace).
  auto rules = test::run_checked({"iptables", "-w", "-t", "nat", "-S"});
  EXPECT_NE(rules.value_or("").find(names_.rule_comment), std::string::npos);
  EXPECT_TRUE(fs::exists("/sys/fs/cgroup/pids/" + names_.cgroup));

  auto vm = create();
  vm.start();
  EXPECT_EQ(wait_for_state(vm, VmState::running), VmState::running);
  vm.destroy();
}

// The processes on this machine, other than this one, that hold the open file `link` (as
// /proc/<pid>/fd shows it).
std::vector<std::string> other_holders(const std::string& link) {
  std::vector<std::string> holders;
  const auto self = std::to_string(::getpid());
  std::error_code ignored;
  for (const auto& process : fs::directory_iterator("/proc", ignored)) {
    const auto pid = process.path().filename().string();
    if (pid == self || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ignored)) {
      if (fs::read_symlink(fd.path(), ignored) == link) {
        std::ifstream comm(process.path() / "comm");
        std::string name;
        std::getline(comm, name);
        holders.push_back(pid + " " + name);
      }
    }
  }
  return holders;
}

// The daemon's listening sockets are not close-on-exec; neither lxcfs nor the guest's init and
// services may inherit one, or they keep accepting clients after the daemon has been killed.
TEST_F(SandboxTest, NothingTheSandboxStartsHoldsTheDaemonsDescriptors) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  const auto link = fs::read_symlink("/proc/self/fd/" + std::to_string(listener)).string();
  auto vm = create();
  vm.start();
  ASSERT_EQ(wait_for_state(vm, VmState::running), VmState::running);
  EXPECT_EQ(in_guest("echo alive"), "alive\n");
  EXPECT_EQ(other_holders(link), std::vector<std::string>{});
  vm.destroy();
  ::close(listener);
}

TEST(SandboxWithoutRoot, StartingSaysWhatToRun) {
  EXPECT_EXIT(
      {
        if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        auto vm = VirtualMachine::create("/nonexistent", 1, memory_bytes, mac, "[]");
        if (!vm) ::_exit(3);
        vm->start();
        auto state = vm->state();
        std::fprintf(stderr, "%s\n", state ? "started" : state.error().message().c_str());
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "needs root: run tarneld as root");
}

}  // namespace
}  // namespace tarnel::vz
