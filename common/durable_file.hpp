#pragma once

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::common {

// An owned file descriptor, closed when the owner goes away.
class File {
 public:
  File() = default;
  explicit File(int fd) noexcept : fd_(fd) {}
  File(File&& other) noexcept : fd_(other.release()) {}
  File& operator=(File&& other) noexcept;
  ~File();

  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() noexcept;
  void close() noexcept;

 private:
  int fd_ = -1;
};

// Forces a file's data and metadata to stable storage: F_FULLFSYNC on macOS (a plain fsync
// there only reaches the drive's cache), fsync elsewhere. Repeated while interrupted.
Result<void> full_sync(int fd);

// Writes all of `bytes` at the current position, continuing short writes and repeating
// interrupted ones. A write that makes no progress fails with "failed to write whole buffer".
Result<void> write_all(int fd, std::span<const std::byte> bytes);

// A new file named ".tmp" plus six random letters or digits (mode 0600) in a directory. It is
// closed and deleted when dropped unless persist() moved it into place.
class TemporaryFile {
 public:
  static Result<TemporaryFile> create(const std::filesystem::path& directory);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  ~TemporaryFile();

  int fd() const { return file_.fd(); }
  const std::filesystem::path& path() const { return path_; }

  // Renames the file over `target` and closes it; from then on it is no longer deleted.
  Result<void> persist(const std::filesystem::path& target);

 private:
  TemporaryFile(File file, std::filesystem::path path)
      : file_(std::move(file)), path_(std::move(path)) {}
  void discard() noexcept;

  File file_;
  std::filesystem::path path_;
};

// Atomic replacement: the bytes go to a temporary file in the target's directory, are forced
// to stable storage, then renamed over `path`. Readers see the old file or the new one, never
// a torn one; on failure `path` is unchanged and no temporary file remains.
Result<void> replace_file(const std::filesystem::path& path, std::span<const std::byte> bytes);
Result<void> replace_file(const std::filesystem::path& path, std::string_view text);

// Exclusive synced creation: fails if `path` exists in any form; mode 0600.
Result<void> create_file(const std::filesystem::path& path, std::span<const std::byte> bytes);
Result<void> create_file(const std::filesystem::path& path, std::string_view text);

// The whole content of a file; errors are the operating system's.
Result<std::string> read_file(const std::filesystem::path& path);
// At most the first `max_bytes` bytes of a file: a bound for files that may be devices or
// otherwise endless (a size of 0 in their status says nothing).
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace tarnel::common
