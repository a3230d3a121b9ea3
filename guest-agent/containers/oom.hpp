#pragma once

#include <filesystem>
#include <string>

namespace tarnel::agent {

// Whether the kernel killed a process of the cgroup for want of memory: its `oom_kill` count
// (memory.events on cgroup v2, memory.oom_control on v1) is above zero. Readable until the
// task is deleted, which removes the cgroup; false when it cannot be read.
bool oom_killed(const std::filesystem::path& cgroup_root, const std::string& cgroups_path);

}  // namespace tarnel::agent
