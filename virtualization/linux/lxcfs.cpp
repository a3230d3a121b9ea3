/*
 * Starts and stops the lxcfs process behind one sandbox's proc view. start spawns lxcfs in the
 * foreground with its standard streams on /dev/null, moves it into the sandbox cgroup and polls
 * until its meminfo appears. The resulting LxcfsMount owns the pid. A move hands the pid over and
 * leaves -1 behind. Destruction ends an owned process with SIGTERM, then SIGKILL after five
 * seconds, and detaches any mount left at the point.
 */
#include "virtualization/linux/lxcfs.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

extern char** environ;

namespace tarnel::vz::linux_sandbox {
namespace {

namespace fs = std::filesystem;

// A path counts as mounted when it equals the second field of a mount table line, compared as
// text.
bool is_mounted(const fs::path& path) {
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string source, target;
    fields >> source >> target;
    if (target == path.string()) return true;
  }
  return false;
}

// Waits up to `limit` for the process to end; true when it did.
bool reaped_within(pid_t pid, std::chrono::milliseconds limit) {
  auto give_up = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < give_up) {
    // WNOHANG lets the loop check its deadline instead of blocking in waitpid.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

common::Result<LxcfsMount> LxcfsMount::start(const fs::path& mount_point,
                                             const SandboxCgroup& cgroup) {
  std::error_code ec;
  fs::create_directories(mount_point, ec);
  if (ec) return std::unexpected(common::Error("creating " + mount_point.string(), ec));
  // The pid file sits beside the mount point, so /vm/lxcfs gives /vm/lxcfs.pid.
  std::string pid_file = (mount_point.parent_path() / "lxcfs.pid").string();
  std::vector<std::string> arguments = {"lxcfs", "--foreground", "--enable-cfs",
                                        "--pidfile=" + pid_file, mount_point.string()};
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  // lxcfs outlives a killed daemon: what it inherited (the daemon's listening sockets among
  // them) would go on accepting clients that nobody serves.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, "lxcfs", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return common::fail("Cannot start lxcfs, which the sandbox needs (apt-get install lxcfs): " +
                        std::error_code(spawned, std::system_category()).message());
  }
  // Made before the cgroup attach and the wait, so any early return below destroys it and stops
  // lxcfs.
  LxcfsMount mount(mount_point, pid);
  if (auto attached = cgroup.attach_helper(pid); !attached)
    return std::unexpected(attached.error());
  // lxcfs mounts in the background of its start; the sandbox may copy the mount table only
  // once the file system is there.
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!fs::exists(mount_point / "proc/meminfo")) {
    bool ended = ::waitpid(pid, nullptr, WNOHANG) == pid;
    // Once reaped, the pid is cleared so the destructor neither signals it nor waits for it again.
    if (ended) mount.pid_ = -1;
    if (ended || std::chrono::steady_clock::now() > give_up) {
      return common::fail("lxcfs did not mount " + mount_point.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return mount;
}

void LxcfsMount::remove_leftovers(const fs::path& mount_point) {
  // MNT_DETACH unmounts even while files under the mount are still open.
  if (is_mounted(mount_point)) ::umount2(mount_point.c_str(), MNT_DETACH);
}

LxcfsMount::LxcfsMount(LxcfsMount&& other) noexcept
    : mount_point_(std::move(other.mount_point_)), pid_(std::exchange(other.pid_, -1)) {}

LxcfsMount::~LxcfsMount() {
  // A moved-from mount, or one whose lxcfs was already reaped, owns no process.
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (!reaped_within(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  remove_leftovers(mount_point_);
}

}  // namespace tarnel::vz::linux_sandbox
