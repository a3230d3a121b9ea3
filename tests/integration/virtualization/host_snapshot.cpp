/*
 * Records host state from /proc, /sys and iptables as plain strings so two HostSnapshot values
 * compare with the defaulted operator==. take gathers each kind into its set, then keeps only
 * entries containing one of the needles; added_entries renders the difference of two snapshots as
 * text. Read failures leave a set short rather than throwing, so a snapshot always comes back.
 */
#include "tests/integration/virtualization/host_snapshot.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/run_command.hpp"

namespace tarnel::test {
namespace {

namespace fs = std::filesystem;

// Collapses repeated lines and loses their order, which is enough for comparing.
std::set<std::string> lines(std::istream& in) {
  std::set<std::string> all;
  for (std::string line; std::getline(in, line);) all.insert(line);
  return all;
}

// Reports both directions, entries new in `after` and entries gone from `before`.
void add_difference(std::ostringstream& out, const std::string& kind,
                    const std::set<std::string>& before, const std::set<std::string>& after) {
  for (const auto& entry : after) {
    if (!before.contains(entry)) out << kind << " added: " << entry << "\n";
  }
  for (const auto& entry : before) {
    if (!after.contains(entry)) out << kind << " removed: " << entry << "\n";
  }
}

}  // namespace

HostSnapshot HostSnapshot::take(const std::vector<std::string>& needles) {
  HostSnapshot snapshot;
  std::ifstream mounts("/proc/self/mounts");
  snapshot.mounts = lines(mounts);
  std::error_code ec;
  // The same error_code serves every walk; a directory that cannot be opened simply yields no
  // entries.
  for (const auto& device : fs::directory_iterator("/sys/block", ec)) {
    // Only loop devices have loop/backing_file, so other block devices fail the read and are
    // skipped; an entry reads like "loop3 /tmp/x/disk.raw".
    std::ifstream backing(device.path() / "loop/backing_file");
    std::string file;
    if (std::getline(backing, file))
      snapshot.loop_devices.insert(device.path().filename().string() + " " + file);
  }
  for (const auto& link : fs::directory_iterator("/sys/class/net", ec)) {
    snapshot.links.insert(link.path().filename().string());
  }
  for (const std::string table : {"nat", "filter"}) {
    // A failed iptables call is read as empty text, recording no rules for that table.
    auto rules = run_checked({"iptables", "-w", "-t", table, "-S"});
    std::istringstream text(rules ? *rules : "");
    for (const auto& rule : lines(text)) snapshot.rules.insert(table + " " + rule);
  }
  for (const auto& hierarchy : fs::directory_iterator("/sys/fs/cgroup", ec)) {
    // Stops walking this hierarchy at its first error instead of throwing.
    for (auto it = fs::recursive_directory_iterator(hierarchy.path(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory()) snapshot.cgroups.insert(it->path().string());
    }
  }
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    auto pid = process.path().filename().string();
    // Skips non-process entries such as "self" or "sys".
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // A zombie holds nothing but its number; those of a killed daemon's children are the
    // machine's init's to reap, whenever it gets to them.
    std::ifstream status(process.path() / "status");
    bool zombie = false;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:")) zombie = line.find('Z') != std::string::npos;
    }
    if (zombie) continue;
    std::ifstream cgroup_file(process.path() / "cgroup");
    std::ifstream command_file(process.path() / "cmdline");
    // Newlines of the cgroup file and NULs of cmdline become spaces so each process is one entry:
    // "812 4:pids:/a sleep 9 ".
    std::string cgroups(std::istreambuf_iterator<char>(cgroup_file), {});
    std::string command(std::istreambuf_iterator<char>(command_file), {});
    std::replace(cgroups.begin(), cgroups.end(), '\n', ' ');
    std::replace(command.begin(), command.end(), '\0', ' ');
    snapshot.processes.insert(pid + " " + cgroups + command);
  }
  // Drops every entry containing no needle; with no needles at all, every set ends up empty.
  auto keep_named = [&](std::set<std::string>& entries) {
    std::erase_if(entries, [&](const std::string& entry) {
      for (const auto& needle : needles) {
        if (entry.find(needle) != std::string::npos) return false;
      }
      return true;
    });
  };
  for (auto* entries : {&snapshot.mounts, &snapshot.loop_devices, &snapshot.links, &snapshot.rules,
                        &snapshot.cgroups, &snapshot.processes}) {
    keep_named(*entries);
  }
  return snapshot;
}

// The kinds appear in a fixed order, so the same difference always produces the same text.
std::string added_entries(const HostSnapshot& before, const HostSnapshot& after) {
  std::ostringstream out;
  add_difference(out, "mount", before.mounts, after.mounts);
  add_difference(out, "loop device", before.loop_devices, after.loop_devices);
  add_difference(out, "link", before.links, after.links);
  add_difference(out, "rule", before.rules, after.rules);
  add_difference(out, "cgroup", before.cgroups, after.cgroups);
  add_difference(out, "process", before.processes, after.processes);
  return out.str();
}

}  // namespace tarnel::test
