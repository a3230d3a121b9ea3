#pragma once

#include <filesystem>

#include "common/durable_file.hpp"
#include "common/error.hpp"

namespace tarnel::daemon {

// An exclusive advisory lock (flock) on a lock file, held for as long as this object lives.
// Locks are never waited for: a lock held by another process is an error at once.
class FileLock {
 public:
  // Opens `path` for reading and writing (created with mode 0600 if missing, never truncated)
  // and locks it. Fails with "VM/store is already in use or cannot be locked: ..." when the
  // lock is taken.
  static common::Result<FileLock> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  int fd() const { return file_.fd(); }
  // Unlocks and closes; also what destruction does.
  void release() noexcept;

 private:
  explicit FileLock(common::File file) : file_(std::move(file)) {}

  common::File file_;
};

}  // namespace tarnel::daemon
