#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tarnel::disk_archive {

// The non-zero parts of an otherwise empty GPT disk: a protective MBR, the primary GPT header
// and partition table at the start, their backups at the end. One partition (Linux file
// system) spans the usable space. Everything between head and tail is zeros.
struct BlankDisk {
  std::vector<std::byte> head;  // from offset 0
  std::vector<std::byte> tail;  // ending at the disk's last byte
};

BlankDisk blank_gpt_disk(std::uint64_t size);

}  // namespace tarnel::disk_archive
