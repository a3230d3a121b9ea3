#include "guest-agent/images/transfer_memory.hpp"

#include <malloc.h>

namespace tarnel::agent::images {
namespace {

// Above the largest transfer piece (a content write of 1 MiB plus gRPC's copy of it).
constexpr int map_threshold = 4 * 1024 * 1024;
// Free memory each allocator arena may keep: room for a few pieces in flight per thread.
constexpr int trim_threshold = 16 * 1024 * 1024;

}  // namespace

void keep_transfer_memory() {
  ::mallopt(M_MMAP_THRESHOLD, map_threshold);
  ::mallopt(M_TRIM_THRESHOLD, trim_threshold);
}

}  // namespace tarnel::agent::images
