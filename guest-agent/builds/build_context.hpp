#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::agent::builds {

// The most a build context may take, as sent and once unpacked: 2 GiB.
inline constexpr std::uint64_t max_build_context_bytes = 2ull * 1024 * 1024 * 1024;
inline constexpr std::string_view context_too_large = "build context exceeds 2 GiB";

// Unpacks a build context, a tar archive as it is or compressed with gzip, bzip2 or xz, into
// the existing `directory`. Entries that would land outside it (absolute paths, "..", paths
// through symbolic links, hard links to outside) and contexts of more than `limit` bytes are
// refused; device nodes and pipes are left out, as no build needs them.
common::Result<void> unpack_context(const std::filesystem::path& archive,
                                    const std::filesystem::path& directory,
                                    std::uint64_t limit = max_build_context_bytes);

// The Dockerfile that `name` (relative to the context, "Dockerfile" when empty) names: a regular
// file inside the context, also once symbolic links are followed.
common::Result<std::filesystem::path> locate_dockerfile(const std::filesystem::path& context,
                                                        std::string_view name);

}  // namespace tarnel::agent::builds
