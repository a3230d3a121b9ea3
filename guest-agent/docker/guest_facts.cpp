/*
 * Reads what the guest reports of itself from sysconf and /proc, each value 0 when it cannot be
 * read.
 */
#include "guest-agent/docker/guest_facts.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace tarnel::agent::docker {

std::int64_t processor_count() {
  const long count = ::sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf gives -1 on failure, which becomes 0.
  return count > 0 ? count : 0;
}

std::int64_t memory_total_bytes() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (!line.starts_with("MemTotal:")) continue;
    std::istringstream fields(line.substr(9));
    std::int64_t kibibytes = 0;
    fields >> kibibytes;
    // "MemTotal:  2048 kB" reads 2048 past the label and the spaces, stopping at "kB": 2,097,152
    // bytes.
    return kibibytes * 1024;
  }
  return 0;
}

std::uint64_t system_cpu_nanos() {
  std::ifstream stat("/proc/stat");
  std::string label;
  stat >> label;
  if (label != "cpu") return 0;
  std::string line;
  std::getline(stat, line);
  std::istringstream fields(line);
  std::uint64_t ticks = 0;
  for (std::uint64_t value = 0; fields >> value;) ticks += value;
  // A 10 ms tick is 10,000,000 ns.
  return ticks * 10'000'000;
}

}  // namespace tarnel::agent::docker
