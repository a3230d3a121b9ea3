#include "api/vm_root.hpp"

#include <cstdlib>

namespace tarnel::api {

common::Result<std::filesystem::path> default_vm_root() {
  // An explicit root is taken verbatim, even when relative or empty: the user asked for it.
  if (const char* root = std::getenv("TARNEL_VM_ROOT")) return std::filesystem::path(root);
#if defined(__APPLE__)
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / "Library/Application Support/Tarnel/vms";
  }
#else
  // The XDG base directory rules: a relative XDG_DATA_HOME is to be ignored.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && data[0] == '/') {
    return std::filesystem::path(data) / "tarnel/vms";
  }
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / ".local/share/tarnel/vms";
  }
#endif
  return common::fail("HOME is unset; set TARNEL_VM_ROOT");
}

std::filesystem::path control_socket_path(const std::filesystem::path& vm_root) {
  return vm_root / "tarneld.sock";
}

}  // namespace tarnel::api
