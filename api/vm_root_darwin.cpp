/*
 * Picks the macOS default VM root under HOME, or nothing when HOME is unset.
 */
#include <cstdlib>

#include "api/platform_vm_root.hpp"

namespace tarnel::api {

std::optional<std::filesystem::path> platform_vm_root() {
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / "Library/Application Support/Tarnel/vms";
  }
  return std::nullopt;
}

}  // namespace tarnel::api
