#pragma once

#include <set>
#include <string>
#include <vector>

namespace tarnel::test {

// What a sandbox may leave on the host: mounts, loop devices, network links, iptables rules,
// cgroups, processes (by their cgroup or command line), each kept only when it names one of
// `needles` (the VM directory, the sandbox's id), as other tests on this machine make their own.
// Two snapshots compare equal when nothing was left behind.
struct HostSnapshot {
  std::set<std::string> mounts;
  std::set<std::string> loop_devices;  // with their backing files
  std::set<std::string> links;
  std::set<std::string> rules;
  std::set<std::string> cgroups;
  std::set<std::string> processes;  // "<pid> <cgroups> <command line>"

  static HostSnapshot take(const std::vector<std::string>& needles);
  bool operator==(const HostSnapshot&) const = default;
};

// The entries of `after` that `before` lacks, one per line, for a failure message.
std::string added_entries(const HostSnapshot& before, const HostSnapshot& after);

}  // namespace tarnel::test
