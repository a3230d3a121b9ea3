#include "api/vm_root.hpp"

#include <cstdlib>

namespace tarnel::api {

common::Result<std::filesystem::path> default_vm_root() {
  // An explicit root is taken verbatim, even when relative or empty: the user asked for it.
  if (const char* root = std::getenv("TARNEL_VM_ROOT")) return std::filesystem::path(root);
  if (const char* home = std::getenv("HOME")) {
    return std::filesystem::path(home) / "Library/Application Support/Tarnel/vms";
  }
  return common::fail("HOME is unset; set TARNEL_VM_ROOT");
}

std::filesystem::path control_socket_path(const std::filesystem::path& vm_root) {
  return vm_root / "tarneld.sock";
}

}  // namespace tarnel::api
