#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.hpp"

namespace tarnel::vz::linux_sandbox {

// The GPT sector, in bytes.
inline constexpr std::uint64_t sector = 512;

// Where the guest's file system lives inside disk.raw: the first partition of its GPT. The
// kernel here reads no partition tables, so the partition is mounted by offset and size.
struct Partition {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

common::Result<Partition> find_partition(const std::filesystem::path& disk);

// Makes an ext4 file system in the partition unless one is there: the first start of a VM
// finds the blank disk, later starts find the guest's state. The file stays sparse.
common::Result<void> ensure_file_system(const std::filesystem::path& disk,
                                        const Partition& partition);

// The options of `mount -o` that put the partition on a loop device of its own, released with
// the last unmount.
std::string loop_mount_options(const Partition& partition);

}  // namespace tarnel::vz::linux_sandbox
