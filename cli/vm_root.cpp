/*
 * Turns --vm-root, or the default root, into an absolute path by joining a relative one onto the
 * working directory. Failing to read either is returned as an error.
 */
#include "cli/vm_root.hpp"

#include "api/vm_root.hpp"

namespace tarnel::cli {

common::Result<std::filesystem::path> resolve_vm_root(const std::optional<std::string>& option) {
  auto root = option ? common::Result<std::filesystem::path>(*option) : api::default_vm_root();
  if (!root || root->string().starts_with('/')) return root;
  std::error_code error;
  const auto working_directory = std::filesystem::current_path(error);
  if (error) return std::unexpected(common::Error(error));
  return working_directory / *root;
}

}  // namespace tarnel::cli
