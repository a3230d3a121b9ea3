#include <fcntl.h>

#include <cerrno>

#include "common/durable_file.hpp"

namespace tarnel::common {

// A plain fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC flushes that too.
Result<void> full_sync(int fd) {
  while (::fcntl(fd, F_FULLFSYNC) != 0) {
    if (errno != EINTR) return std::unexpected(Error::last_os_error());
  }
  return {};
}

}  // namespace tarnel::common
