/*
 * Forces a descriptor's data to disk with fsync, repeating the call while signals interrupt it.
 */
#include <unistd.h>

#include <cerrno>

#include "common/durable_file.hpp"

namespace tarnel::common {

Result<void> full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error());
  }
  return {};
}

}  // namespace tarnel::common
