#include "api/vm_root.hpp"

#include <cstdlib>

#include "api/platform_vm_root.hpp"

namespace tarnel::api {

common::Result<std::filesystem::path> default_vm_root() {
  // An explicit root is taken verbatim, even when relative or empty: the user asked for it.
  if (const char* root = std::getenv("TARNEL_VM_ROOT")) return std::filesystem::path(root);
  if (auto root = platform_vm_root()) return *root;
  return common::fail("HOME is unset; set TARNEL_VM_ROOT");
}

std::filesystem::path control_socket_path(const std::filesystem::path& vm_root) {
  return vm_root / "tarneld.sock";
}

}  // namespace tarnel::api
