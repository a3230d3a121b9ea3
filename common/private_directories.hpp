#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace tarnel::common {

// Like `mkdir -p`, but every directory it creates is private to the owner (0700). Directories
// that already exist keep their mode; the path must end up a directory.
Result<void> create_private_directories(const std::filesystem::path& path);

}  // namespace tarnel::common
