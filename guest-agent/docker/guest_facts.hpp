#pragma once

#include <cstdint>

namespace tarnel::agent::docker {

// What the guest reports of itself to Docker clients; 0 where the kernel does not say.
std::int64_t processor_count();
// MemTotal of /proc/meminfo, in bytes.
std::int64_t memory_total_bytes();
// The sum of the `cpu` line of /proc/stat, clock ticks of 10 ms as nanoseconds.
std::uint64_t system_cpu_nanos();

}  // namespace tarnel::agent::docker
