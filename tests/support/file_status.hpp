#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

namespace tarnel::test {

// lstat of a path, failing the current test when the path cannot be read.
struct stat file_status(const std::filesystem::path& path);

// The permission bits (and set-id and sticky bits) of a path, not following links.
unsigned file_mode(const std::filesystem::path& path);

// Bytes the file occupies on disk, as opposed to its length.
std::uint64_t allocated_bytes(const std::filesystem::path& path);

}  // namespace tarnel::test
