/*
 * Unlinks a path, treating ENOENT as success and returning any other unlink failure as the OS
 * error.
 */
#include "daemon/provision/remove_if_present.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarnel::daemon {

common::Result<void> remove_if_present(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(common::Error::last_os_error());
  }
  return {};
}

}  // namespace tarnel::daemon
