/*
 * Creates a directory chain recursively, parents first, each with mkdir followed by chmod so that
 * the final mode ignores the umask.
 */
#include "guest-agent/stores/directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tarnel::agent {

common::Result<void> make_directories(const std::filesystem::path& path, mode_t mode) {
  std::error_code error;
  if (path.empty() || std::filesystem::is_directory(path, error)) return {};
  // Recursion ends at the root, which has no relative part, or at an empty parent, which returns
  // at once.
  if (path.has_relative_path() && path.parent_path() != path) {
    if (auto parent = make_directories(path.parent_path(), mode); !parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Another creator that made it first is accepted as long as a directory stands there.
    if (errno == EEXIST && std::filesystem::is_directory(path, error)) return {};
    return std::unexpected(common::Error::last_os_error("creating " + path.string()));
  }
  if (::chmod(path.c_str(), mode) != 0) {
    return std::unexpected(common::Error::last_os_error("setting the mode of " + path.string()));
  }
  return {};
}

}  // namespace tarnel::agent
