#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarnel::vz::linux_sandbox {

// The sandbox's cgroup in every hierarchy (the v1 hierarchies, or the single v2 one). The caps
// sit on `<name>` and the sandbox's processes in `<name>/guest`, one level below, so that the
// guest, which sees `guest` as its cgroup root, cannot raise them. The CPU quota is set on
// `guest` as well because lxcfs derives the CPU count the guest sees from the reader's own
// cgroup. Destroying it kills what is left inside and removes the directories.
class SandboxCgroup {
 public:
  static common::Result<SandboxCgroup> create(const std::string& name, std::uint32_t cpus,
                                              std::uint64_t memory_bytes);
  // Removes the directories of a sandbox whose daemon was killed, ending what still runs there.
  static void remove_leftovers(const std::string& name);

  SandboxCgroup(SandboxCgroup&& other) noexcept;
  SandboxCgroup& operator=(SandboxCgroup&&) = delete;
  ~SandboxCgroup();

  // Moves a process into the guest's cgroup in every hierarchy.
  common::Result<void> attach(pid_t pid) const;
  // Moves a host-side helper of the guest (lxcfs) into the sandbox, beside the guest: it counts
  // against the caps and ends with the sandbox's leftovers.
  common::Result<void> attach_helper(pid_t pid) const;

 private:
  explicit SandboxCgroup(std::string name) : name_(std::move(name)) {}
  common::Result<void> move_to(pid_t pid, const std::string& leaf) const;

  std::string name_;  // empty once moved from
};

}  // namespace tarnel::vz::linux_sandbox
