#include "virtualization/linux/cgroups.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

namespace tarnel::vz::linux_sandbox {
namespace {

namespace fs = std::filesystem;

const fs::path cgroup_root = "/sys/fs/cgroup";
constexpr std::uint64_t cpu_period_us = 100000;

bool unified() { return fs::exists(cgroup_root / "cgroup.controllers"); }

// The roots of the hierarchies a sandbox lives in. Named v1 hierarchies (name=systemd) need
// their place too, as the guest's processes must leave the daemon's cgroup in each.
std::vector<fs::path> hierarchies() {
  if (unified()) return {cgroup_root};
  std::vector<fs::path> roots;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(cgroup_root, ec)) {
    if (entry.is_directory() && !entry.is_symlink() && fs::exists(entry.path() / "cgroup.procs")) {
      roots.push_back(entry.path());
    }
  }
  return roots;
}

common::Result<void> write_file(const fs::path& path, const std::string& value) {
  std::ofstream file(path);
  file << value;
  file.flush();
  if (!file) return common::fail("Cannot write " + value + " to " + path.string());
  return {};
}

std::string read_file(const fs::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The processes of a cgroup and of every cgroup below it.
std::vector<pid_t> members(const fs::path& directory) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(directory, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != "cgroup.procs") continue;
    std::istringstream procs(read_file(it->path()));
    for (pid_t pid; procs >> pid;) pids.push_back(pid);
  }
  std::istringstream procs(read_file(directory / "cgroup.procs"));
  for (pid_t pid; procs >> pid;) pids.push_back(pid);
  return pids;
}

// Removes a cgroup tree bottom-up once its processes are gone; it waits a little for the
// kernel to finish the exits it was told about.
void remove_tree(const fs::path& directory) {
  if (!fs::exists(directory)) return;
  for (int attempt = 0; attempt < 50; ++attempt) {
    auto pids = members(directory);
    if (pids.empty()) break;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::vector<fs::path> directories;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(directory, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory()) directories.push_back(it->path());
  }
  directories.push_back(directory);
  // Deepest first: a path sorts after its parent.
  std::sort(directories.rbegin(), directories.rend());
  for (const auto& path : directories) ::rmdir(path.c_str());
}

// The levels of a sandbox's tree: the parent all sandboxes share, the caps, the guest's root
// and the leaf of the host-side helpers (lxcfs) that serve the guest.
enum class Level { parent, caps, guest, helpers };

common::Result<void> set_v1_limits(const fs::path& root, const fs::path& path, Level level,
                                   std::uint32_t cpus, std::uint64_t memory_bytes) {
  auto controller = root.filename().string();
  if (controller == "cpuset") {
    // A cpuset takes no process before it has CPUs and memory nodes of its own.
    for (const char* file : {"cpuset.cpus", "cpuset.mems"}) {
      if (auto copied = write_file(path / file, read_file(path.parent_path() / file)); !copied) {
        return copied;
      }
    }
  }
  if (controller == "memory" && level == Level::caps) {
    return write_file(path / "memory.limit_in_bytes", std::to_string(memory_bytes));
  }
  bool quota = level == Level::caps || level == Level::guest;
  if ((controller == "cpu" || controller == "cpu,cpuacct") && quota) {
    if (auto period = write_file(path / "cpu.cfs_period_us", std::to_string(cpu_period_us));
        !period) {
      return period;
    }
    return write_file(path / "cpu.cfs_quota_us", std::to_string(cpus * cpu_period_us));
  }
  return {};
}

common::Result<void> create_v1(const std::string& name, std::uint32_t cpus,
                               std::uint64_t memory_bytes) {
  const fs::path caps = name;
  const std::pair<fs::path, Level> levels[] = {{caps.parent_path(), Level::parent},
                                               {caps, Level::caps},
                                               {caps / "guest", Level::guest},
                                               {caps / "helpers", Level::helpers}};
  for (const auto& root : hierarchies()) {
    for (const auto& [relative, level] : levels) {
      auto path = root / relative;
      std::error_code ec;
      if (fs::create_directory(path, ec); ec) {
        return common::fail("Cannot create the cgroup " + path.string() + ": " + ec.message());
      }
      if (auto limited = set_v1_limits(root, path, level, cpus, memory_bytes); !limited) {
        return limited;
      }
    }
  }
  return {};
}

// On v2 a cgroup with processes cannot hand controllers down, so the processes sit in a leaf
// `guest/init` and each level above enables the controllers for the one below.
common::Result<void> create_v2(const std::string& name, std::uint32_t cpus,
                               std::uint64_t memory_bytes) {
  fs::path path = cgroup_root;
  for (const auto& part : fs::path(name + "/guest/init")) {
    if (auto enabled = write_file(path / "cgroup.subtree_control", "+cpu +memory +pids"); !enabled)
      return enabled;
    path /= part;
    std::error_code ec;
    if (fs::create_directory(path, ec); ec) {
      return common::fail("Cannot create the cgroup " + path.string() + ": " + ec.message());
    }
  }
  fs::path caps = cgroup_root / name;
  std::error_code ec;
  if (fs::create_directory(caps / "helpers", ec); ec) {
    return common::fail("Cannot create the cgroup " + (caps / "helpers").string() + ": " +
                        ec.message());
  }
  std::string quota = std::to_string(cpus * cpu_period_us) + " " + std::to_string(cpu_period_us);
  if (auto memory = write_file(caps / "memory.max", std::to_string(memory_bytes)); !memory)
    return memory;
  if (auto cpu = write_file(caps / "cpu.max", quota); !cpu) return cpu;
  return write_file(caps / "guest" / "cpu.max", quota);
}

}  // namespace

common::Result<SandboxCgroup> SandboxCgroup::create(const std::string& name, std::uint32_t cpus,
                                                    std::uint64_t memory_bytes) {
  SandboxCgroup cgroup(name);
  auto made = unified() ? create_v2(name, cpus, memory_bytes) : create_v1(name, cpus, memory_bytes);
  if (!made) return std::unexpected(made.error());
  return cgroup;
}

void SandboxCgroup::remove_leftovers(const std::string& name) {
  for (const auto& root : hierarchies()) remove_tree(root / name);
  // The shared parent goes when no sandbox is left in it.
  for (const auto& root : hierarchies()) ::rmdir((root / fs::path(name).parent_path()).c_str());
}

SandboxCgroup::SandboxCgroup(SandboxCgroup&& other) noexcept
    : name_(std::exchange(other.name_, {})) {}

SandboxCgroup::~SandboxCgroup() {
  if (!name_.empty()) remove_leftovers(name_);
}

common::Result<void> SandboxCgroup::attach(pid_t pid) const {
  return move_to(pid, unified() ? name_ + "/guest/init" : name_ + "/guest");
}

common::Result<void> SandboxCgroup::attach_helper(pid_t pid) const {
  return move_to(pid, name_ + "/helpers");
}

common::Result<void> SandboxCgroup::move_to(pid_t pid, const std::string& leaf) const {
  for (const auto& root : hierarchies()) {
    if (auto moved = write_file(root / leaf / "cgroup.procs", std::to_string(pid)); !moved)
      return moved;
  }
  return {};
}

}  // namespace tarnel::vz::linux_sandbox
