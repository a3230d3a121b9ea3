/*
 * Gives descriptors an owner and builds durable writes on top of it. Bytes are written in full and
 * forced to stable storage, then either renamed over the target from a hidden temporary file or
 * left in a file created exclusively. File closes its descriptor when dropped. TemporaryFile also
 * deletes its file unless persist() renamed it. Both hand ownership over on move, so a moved-from
 * object closes and deletes nothing. Reads go through the same File and repeat interrupted calls.
 */
#include "common/durable_file.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

namespace tarnel::common {
namespace {

// A view over the text's own bytes: nothing is copied, so the text must outlive the span.
std::span<const std::byte> as_bytes(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

}  // namespace

// The current descriptor is closed before the other's is taken over; the other is left at -1, so
// its destructor closes nothing.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

File::~File() { close(); }

// Hands the descriptor to the caller and leaves -1 behind, so this object will not close it.
int File::release() noexcept { return std::exchange(fd_, -1); }

void File::close() noexcept {
  // Released first, so fd_ is already -1 when ::close runs and a second close() does nothing.
  if (fd_ >= 0) ::close(release());
}

Result<void> write_all(int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error());
    }
    // A write that reports zero bytes would otherwise repeat forever.
    if (written == 0) return fail("failed to write whole buffer");
    // Short writes happen on pipes and sockets, and on full disks; the rest goes out on the next
    // pass.
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return {};
}

Result<TemporaryFile> TemporaryFile::create(const std::filesystem::path& directory) {
  // mkostemp draws the six characters from letters and digits and creates the file with 0600.
  std::string name = (directory / ".tmpXXXXXX").string();
  // mkostemp rewrites the X's inside `name` in place, so the string holds the real path
  // afterwards. O_CLOEXEC keeps the descriptor out of spawned children.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(Error::last_os_error());
  return TemporaryFile(File(fd), std::move(name));
}

// The moved-from object gets an empty path and a closed File, so its destructor unlinks nothing.
TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : file_(std::move(other.file_)), path_(std::exchange(other.path_, {})) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // Any file this object still owns is closed and deleted before it takes over the other's.
    discard();
    file_ = std::move(other.file_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TemporaryFile::~TemporaryFile() { discard(); }

// An empty path marks a file that was persisted or moved away; it is no longer ours to delete.
void TemporaryFile::discard() noexcept {
  file_.close();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

Result<void> TemporaryFile::persist(const std::filesystem::path& target) {
  // On failure path_ is kept, so the destructor still removes the temporary file.
  if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(Error::last_os_error());
  // Cleared before closing, so the destructor does not unlink what is now the target's name.
  path_.clear();
  file_.close();
  return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  // Fails for an empty path or a bare root such as "/", which have no name below a directory to
  // replace.
  if (!path.has_relative_path()) return fail("path has no parent");
  // The temporary goes in the target's own directory so that the rename stays on one file system.
  // "config.json" has an empty parent, which is taken as ".".
  std::filesystem::path directory = path.parent_path();
  if (directory.empty()) directory = ".";
  auto temporary = TemporaryFile::create(directory);
  if (!temporary) return std::unexpected(temporary.error());
  auto written = write_all(temporary->fd(), bytes);
  if (!written) {
    const auto& error = written.error();
    // Message-only errors pass through unchanged; OS errors gain the temporary file's path as
    // context.
    if (!error.os_error()) return std::unexpected(error);
    return std::unexpected(Error("writing " + temporary->path().string(), error.os_error()));
  }
  // Synced before the rename, so that once renamed the name points at data already on stable
  // storage.
  if (auto synced = full_sync(temporary->fd()); !synced) return synced;
  // If the rename fails, the temporary file is deleted when `temporary` goes out of scope on
  // return.
  return temporary->persist(path);
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view text) {
  return replace_file(path, as_bytes(text));
}

Result<void> create_file(const std::filesystem::path& path, std::span<const std::byte> bytes) {
  // With O_CREAT, O_EXCL makes the open fail when anything already exists at the path, a symbolic
  // link included.
  File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(Error::last_os_error());
  auto done = write_all(file.fd(), bytes);
  // Synced only after a complete write.
  if (done) done = full_sync(file.fd());
  if (!done) {
    // The file is ours: do not leave a half-written one behind.
    file.close();
    ::unlink(path.c_str());
  }
  return done;
}

Result<void> create_file(const std::filesystem::path& path, std::string_view text) {
  return create_file(path, as_bytes(text));
}

Result<std::string> read_file(const std::filesystem::path& path) {
  return read_file(path, std::numeric_limits<std::size_t>::max());
}

// Reads in 16 KiB chunks, each capped by what is left of the limit. With max_bytes 20000 the reads
// ask for 16384 and then 3616 bytes. The loop ends at the limit or at end of file.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return std::unexpected(Error::last_os_error());
  std::string content;
  char buffer[16 * 1024];
  while (content.size() < max_bytes) {
    ssize_t count = ::read(file.fd(), buffer, std::min(sizeof buffer, max_bytes - content.size()));
    if (count < 0) {
      // Interrupted reads are repeated rather than reported.
      if (errno == EINTR) continue;
      return std::unexpected(Error::last_os_error());
    }
    if (count == 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
  }
  return content;
}

}  // namespace tarnel::common
