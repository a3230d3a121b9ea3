#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/error.hpp"
#include "virtualization/linux/cgroups.hpp"

namespace tarnel::vz::linux_sandbox {

// An lxcfs file system for one sandbox: its proc files (meminfo, stat, uptime, cpuinfo...)
// show what the reading process's cgroup allows, so that the guest's telemetry agrees with the
// caps. It must be mounted before the sandbox's mount namespace is made, which copies it.
// Destroying it stops lxcfs, which unmounts it.
class LxcfsMount {
 public:
  static common::Result<LxcfsMount> start(const std::filesystem::path& mount_point,
                                          const SandboxCgroup& cgroup);
  // Unmounts what an lxcfs killed with the daemon left; the process itself ends with the
  // sandbox's cgroup.
  static void remove_leftovers(const std::filesystem::path& mount_point);

  LxcfsMount(LxcfsMount&& other) noexcept;
  LxcfsMount& operator=(LxcfsMount&&) = delete;
  ~LxcfsMount();

 private:
  LxcfsMount(std::filesystem::path mount_point, pid_t pid)
      : mount_point_(std::move(mount_point)), pid_(pid) {}

  std::filesystem::path mount_point_;
  pid_t pid_ = -1;
};

}  // namespace tarnel::vz::linux_sandbox
