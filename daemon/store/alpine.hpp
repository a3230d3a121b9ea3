#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>

#include "common/durable_file.hpp"
#include "common/error.hpp"

namespace tarnel::daemon::alpine {

inline constexpr std::uint64_t kDiskSize = 1ull << 30;
// The disk, its tar header and trailer, with room to spare; a longer stream is refused.
inline constexpr std::uint64_t kDecompressionLimit = kDiskSize + (1ull << 20);

// The archive linked into tarneld: a gzip-compressed tar holding one disk.raw of kDiskSize.
std::span<const std::byte> builtin_archive();

// Unpacks the built-in disk into a new temporary file in `directory` (deleted when dropped)
// and returns it written and synced.
common::Result<common::TemporaryFile> extract_builtin_disk(const std::filesystem::path& directory);

// The same for any archive of that shape.
common::Result<common::TemporaryFile> extract_disk(std::span<const std::byte> archive,
                                                   const std::filesystem::path& directory);

}  // namespace tarnel::daemon::alpine
