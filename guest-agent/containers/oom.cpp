#include "guest-agent/containers/oom.hpp"

#include <fstream>

namespace tarnel::agent {
namespace {

// The value of the "oom_kill <count>" line of a memory controller file.
long oom_kill_count(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string key;
  long value = 0;
  while (in >> key >> value) {
    if (key == "oom_kill") return value;
  }
  return 0;
}

}  // namespace

bool oom_killed(const std::filesystem::path& cgroup_root, const std::string& cgroups_path) {
  const std::filesystem::path relative = std::filesystem::path(cgroups_path).relative_path();
  return oom_kill_count(cgroup_root / relative / "memory.events") > 0 ||
         oom_kill_count(cgroup_root / "memory" / relative / "memory.oom_control") > 0;
}

}  // namespace tarnel::agent
