#include <cstdlib>

#include "api/platform_vm_root.hpp"

namespace tarnel::api {

std::optional<std::filesystem::path> platform_vm_root() {
  // The XDG base directory rules: a relative XDG_DATA_HOME is to be ignored.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    return std::filesystem::path(data) / "tarnel/vms";
  }
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / ".local/share/tarnel/vms";
  }
  return std::nullopt;
}

}  // namespace tarnel::api
