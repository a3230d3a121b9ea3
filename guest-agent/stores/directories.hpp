#pragma once

#include <sys/types.h>

#include <filesystem>

#include "common/error.hpp"

namespace tarnel::agent {

// Creates the directory and any missing parents with exactly `mode` (the umask does not
// apply); directories that exist already are kept as they are.
common::Result<void> make_directories(const std::filesystem::path& path, mode_t mode);

}  // namespace tarnel::agent
