#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace tarnel::daemon {

// Removes a file; one that is already gone is fine.
common::Result<void> remove_if_present(const std::filesystem::path& path);

}  // namespace tarnel::daemon
