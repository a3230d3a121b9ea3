/*
 * Takes an exclusive, non-blocking flock on a lock file and holds it through the open descriptor
 * it owns. release() unlocks and closes it. Move assignment releases the current lock before
 * taking over the other one.
 */
#include "daemon/store/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tarnel::daemon {

common::Result<FileLock> FileLock::acquire(const std::filesystem::path& path) {
  common::File file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(common::Error::last_os_error());
  // With LOCK_NB a lock held elsewhere fails at once with EWOULDBLOCK instead of waiting.
  if (::flock(file.fd(), LOCK_EX | LOCK_NB) != 0) {
    std::string reason = errno == EWOULDBLOCK
                             ? "lock acquisition failed because the operation would block"
                             : "lock acquisition failed due to I/O error";
    return common::fail("VM/store is already in use or cannot be locked: " + reason);
  }
  return FileLock(std::move(file));
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    file_ = std::move(other.file_);
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
  if (!file_) return;
  ::flock(file_.fd(), LOCK_UN);
  file_.close();
}

}  // namespace tarnel::daemon
