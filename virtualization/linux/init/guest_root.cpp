#include "virtualization/linux/init/guest_root.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "virtualization/linux/command.hpp"
#include "virtualization/linux/init/guest_devices.hpp"
#include "virtualization/linux/init/mounts.hpp"

namespace tarnel::vz::linux_sandbox {
namespace {

namespace fs = std::filesystem;

// A tmpfs over the host's /mnt, private to the namespace, holds the mount points until the
// switch of roots.
const fs::path staging = "/mnt";
const fs::path disk_mount = staging / "disk";
const fs::path new_root = staging / "root";

// The host trees the guest sees, each through an overlay whose changes stay on the guest's
// disk. Only system trees: users' data (/home, /root, /srv) never enters the guest.
constexpr const char* lower_trees[] = {"usr", "etc"};

// Files of the host's /etc that the guest must not read.
bool is_host_secret(const fs::path& relative) {
  auto name = relative.filename().string();
  return relative == "shadow" || relative == "gshadow" || relative == "shadow-" ||
         relative == "gshadow-" ||
         (relative.parent_path() == "ssh" && name.starts_with("ssh_host_"));
}

common::Result<void> create_skeleton(const fs::path& root) {
  for (const char* directory :
       {"usr", "etc", "var/log", "var/lib", "var/tmp", "var/cache", "home", "root", "tmp", "run",
        "proc", "sys", "dev", "mnt", "opt", "srv", "media"}) {
    if (auto made = make_directory(root / directory); !made) return made;
  }
  ::chmod((root / "root").c_str(), 0700);
  ::chmod((root / "tmp").c_str(), 01777);
  ::chmod((root / "var/tmp").c_str(), 01777);
  // The host's top-level links (merged /usr: bin -> usr/bin) keep programs' paths working.
  for (const auto& entry : fs::directory_iterator("/")) {
    if (!entry.is_symlink()) continue;
    auto target = fs::read_symlink(entry.path());
    if (target.is_absolute() || !std::string(*target.begin()).starts_with("usr")) continue;
    fs::create_symlink(target, root / entry.path().filename());
  }
  fs::create_symlink("../run", root / "var/run");
  fs::create_symlink("../run/lock", root / "var/lock");
  return {};
}

common::Result<void> mount_overlays(const fs::path& layers) {
  for (const char* tree : lower_trees) {
    fs::path upper = layers / tree / "upper";
    fs::path work = layers / tree / "work";
    for (const auto& directory : {upper, work}) {
      if (auto made = make_directory(directory); !made) return made;
    }
    std::string options = "lowerdir=/" + std::string(tree) + ",upperdir=" + upper.string() +
                          ",workdir=" + work.string();
    if (auto mounted = mount_at("overlay", new_root / tree, "overlay", 0, options); !mounted)
      return mounted;
  }
  return {};
}

// Hides the host's secrets behind whiteouts, unless the guest already has a file of its own
// there; a guest without a shadow file gets one that locks every account.
common::Result<void> hide_host_secrets(const fs::path& etc_upper) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(
           "/etc", fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto relative = it->path().lexically_relative("/etc");
    if (!is_host_secret(relative) || fs::exists(fs::symlink_status(etc_upper / relative))) continue;
    if (::unlink((new_root / "etc" / relative).c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(common::Error::last_os_error("hiding /etc/" + relative.string()));
    }
  }
  if (fs::is_regular_file(etc_upper / "shadow")) return {};
  std::ifstream passwd(new_root / "etc/passwd");
  std::ostringstream shadow;
  for (std::string line; std::getline(passwd, line);) {
    if (auto colon = line.find(':'); colon != std::string::npos) {
      shadow << line.substr(0, colon) << ":*:19000:0:99999:7:::\n";
    }
  }
  auto path = new_root / "etc/shadow";
  ::unlink(path.c_str());
  std::ofstream(path) << shadow.str();
  ::chmod(path.c_str(), 0640);
  return {};
}

// The cgroup hierarchies as the host mounts them; inside the sandbox's cgroup namespace the
// same mounts show the sandbox's own cgroup as their root.
common::Result<void> mount_cgroups(const fs::path& cgroup_root) {
  std::ifstream mounts("/proc/self/mounts");
  std::vector<std::pair<std::string, std::string>> hierarchies;  // directory name, options
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::string source, target, type, options;
    fields >> source >> target >> type >> options;
    if (type == "cgroup2" && target == "/sys/fs/cgroup") {
      return mount_at("cgroup2", cgroup_root, "cgroup2", MS_NOSUID | MS_NODEV | MS_NOEXEC);
    }
    if (type != "cgroup" || !target.starts_with("/sys/fs/cgroup/")) continue;
    std::string controllers;
    std::istringstream words(options);
    for (std::string word; std::getline(words, word, ',');) {
      if (word == "rw" || word == "ro" || word.starts_with("relatime") || word.starts_with("no") ||
          word.starts_with("release_agent") || word == "xattr") {
        continue;
      }
      controllers += (controllers.empty() ? "" : ",") + word;
    }
    hierarchies.emplace_back(fs::path(target).filename().string(), controllers);
  }
  if (auto mounted =
          mount_at("cgroup", cgroup_root, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=755");
      !mounted) {
    return mounted;
  }
  for (const auto& [name, controllers] : hierarchies) {
    if (auto made = make_directory(cgroup_root / name); !made) return made;
    if (auto mounted = mount_at("cgroup", cgroup_root / name, "cgroup",
                                MS_NOSUID | MS_NODEV | MS_NOEXEC, controllers);
        !mounted) {
      return mounted;
    }
  }
  return {};
}

// The proc files that lxcfs answers for the reader's cgroup, over the guest's own: what the
// guest reports of its memory, CPUs and uptime then agrees with the caps.
common::Result<void> bind_lxcfs_files(const fs::path& lxcfs) {
  for (const char* file : {"proc/cpuinfo", "proc/meminfo", "proc/stat", "proc/uptime",
                           "proc/diskstats", "proc/swaps", "sys/devices/system/cpu/online"}) {
    if (!fs::exists(lxcfs / file) || !fs::exists(new_root / file)) continue;
    if (auto bound = bind_at(lxcfs / file, new_root / file); !bound) return bound;
  }
  return {};
}

common::Result<void> mount_kernel_file_systems(const SandboxConfig& config) {
  if (auto proc = mount_at("proc", new_root / "proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
      !proc)
    return proc;
  if (auto sys = mount_at("sysfs", new_root / "sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC);
      !sys)
    return sys;
  if (auto cgroups = mount_cgroups(new_root / "sys/fs/cgroup"); !cgroups) return cgroups;
  if (auto lxcfs = bind_lxcfs_files(config.directory / "lxcfs"); !lxcfs) return lxcfs;
  if (auto dev = populate_devices(new_root / "dev"); !dev) return dev;
  if (auto run = mount_at("tmpfs", new_root / "run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=755");
      !run)
    return run;
  return mount_at("tmpfs", new_root / "tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
}

// A file of the VM directory at a path in the guest.
common::Result<void> bind_file(const fs::path& source, const fs::path& target) {
  if (auto made = make_directory(target.parent_path()); !made) return made;
  { std::ofstream placeholder(target); }
  return bind_at(source, target);
}

// The shared roots; the socket the telemetry program reaches the bridge on; the seed image,
// read-only, which the guest unpacks.
common::Result<void> mount_host_paths(const SandboxConfig& config) {
  // A file system of its own, as the product's virtiofs share is, so that `mountpoint` sees it.
  auto shares = new_root / "mnt/tarnel-shares";
  if (auto made = make_directory(shares); !made) return made;
  if (auto mounted = mount_at("tarnel", shares, "tmpfs", MS_NOSUID | MS_NODEV, "mode=755,size=64k");
      !mounted) {
    return mounted;
  }
  for (const auto& [name, source] : config.shares) {
    if (auto made = make_directory(shares / name); !made) return made;
    if (auto bound = bind_at(source, shares / name); !bound) return bound;
  }
  if (auto socket =
          bind_file(config.directory / "metrics.sock", new_root / "run/tarnel/metrics.sock");
      !socket) {
    return socket;
  }
  return bind_file(config.directory / "seed.iso", new_root / "run/tarnel-sandbox/seed.iso");
}

common::Result<void> switch_root() {
  auto old_root = new_root / ".old-root";
  if (auto made = make_directory(old_root); !made) return made;
  if (::syscall(SYS_pivot_root, new_root.c_str(), old_root.c_str()) != 0) {
    return std::unexpected(common::Error::last_os_error("pivot_root"));
  }
  if (::chdir("/") != 0 || ::umount2("/.old-root", MNT_DETACH) != 0) {
    return std::unexpected(common::Error::last_os_error("leaving the host's root"));
  }
  ::rmdir("/.old-root");
  return {};
}

}  // namespace

common::Result<void> enter_guest_root(const SandboxConfig& config) {
  // Nothing mounted here may reach the host, and pivot_root refuses shared mounts.
  if (auto private_tree = mount_at("", "/", "", MS_REC | MS_PRIVATE); !private_tree)
    return private_tree;
  if (auto mounted = mount_at("tmpfs", staging, "tmpfs", 0, "mode=700,size=1m"); !mounted)
    return mounted;
  for (const auto& directory : {disk_mount, new_root}) {
    if (auto made = make_directory(directory); !made) return made;
  }
  auto disk = run_command({"mount", "-t", "ext4", "-o", loop_mount_options(config.disk),
                           (config.directory / "disk.raw").string(), disk_mount.string()});
  if (!disk) return std::unexpected(disk.error());

  bool first_boot = !fs::exists(disk_mount / "root");
  if (first_boot) {
    if (auto skeleton = create_skeleton(disk_mount / "root"); !skeleton) return skeleton;
  }
  if (auto bound = bind_at(disk_mount / "root", new_root); !bound) return bound;
  if (auto overlays = mount_overlays(disk_mount / "layers"); !overlays) return overlays;
  if (auto hidden = hide_host_secrets(disk_mount / "layers/etc/upper"); !hidden) return hidden;
  if (auto kernel = mount_kernel_file_systems(config); !kernel) return kernel;
  if (auto host = mount_host_paths(config); !host) return host;
  return switch_root();
}

}  // namespace tarnel::vz::linux_sandbox
