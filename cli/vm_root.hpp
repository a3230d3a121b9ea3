#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tarnel::cli {

// The VM root every command works under: --vm-root when given, else the default; a relative
// (or empty) root is taken below the current working directory.
common::Result<std::filesystem::path> resolve_vm_root(const std::optional<std::string>& option);

}  // namespace tarnel::cli
