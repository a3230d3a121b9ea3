/*
 * Copies an image directory tree into a volume directory using file-descriptor calls. fill_volume
 * opens the target inside the image root and opens the data directory. TreeCopy then walks each
 * directory by descriptor, naming entries relative to their parent, and dispatches on file type.
 * Every entry is created with restrictive permissions and receives its owner, mode and times last.
 * The first path of each multiply-linked inode is remembered, relative to the data directory, so
 * that later names become hard links to it. Any failure stops the copy at once and leaves what was
 * already made.
 */
#include "guest-agent/containers/volume_fill.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>
#include <utility>

#include "common/durable_file.hpp"
#include "guest-agent/containers/contained_file.hpp"

namespace tarnel::agent {
namespace {

using common::Error;
using common::fail;
using common::File;
using common::Result;

// With O_NOFOLLOW, a directory whose last component is a symbolic link fails to open instead of
// being followed.
constexpr int read_directory = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::unexpected<Error> os_failure(const std::string& path) {
  return std::unexpected(Error::last_os_error("copying " + path + " into the volume"));
}

// Owner first: a change of owner clears the set-id bits that the mode then sets again.
Result<void> take_attributes(int fd, const struct stat& status, const std::string& path) {
  // Index 0 is the access time and index 1 the modification time, the order futimens and utimensat
  // take.
  const timespec times[2] = {status.st_atim, status.st_mtim};
  // Masking with 07777 keeps the permission, set-id and sticky bits and drops the type; the first
  // failing call stops the rest, so errno describes it.
  if (::fchown(fd, status.st_uid, status.st_gid) != 0 ||
      ::fchmod(fd, status.st_mode & 07777) != 0 || ::futimens(fd, times) != 0) {
    return os_failure(path);
  }
  return {};
}

// For what cannot be opened to be changed: symbolic links (which have no mode of their own)
// and special files.
Result<void> take_attributes_at(int directory, const char* name, const struct stat& status,
                                const std::string& path) {
  const timespec times[2] = {status.st_atim, status.st_mtim};
  // AT_SYMLINK_NOFOLLOW changes a link itself, not what it points to.
  if (::fchownat(directory, name, status.st_uid, status.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return os_failure(path);
  }
  // With flag 0 fchmodat follows links, so calling it on a link would change its target.
  if (!S_ISLNK(status.st_mode) && ::fchmodat(directory, name, status.st_mode & 07777, 0) != 0) {
    return os_failure(path);
  }
  if (::utimensat(directory, name, times, AT_SYMLINK_NOFOLLOW) != 0) return os_failure(path);
  return {};
}

Result<void> copy_bytes(int from, int to, off_t size, const std::string& path) {
  for (off_t left = size; left > 0;) {
    // A null offset makes sendfile read from and advance the source's own position, so each pass
    // continues where the last stopped.
    const ssize_t sent = ::sendfile(to, from, nullptr, static_cast<std::size_t>(left));
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0) return os_failure(path);
    if (sent == 0) break;  // the file got shorter while it was copied
    left -= sent;
  }
  return {};
}

struct DirectoryCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};

// One copy of a tree: hard links within it stay links to one file.
class TreeCopy {
 public:
  explicit TreeCopy(int data_root) : data_root_(data_root) {}

  Result<void> copy_children(int from, int to, const std::string& relative) {
    // closedir closes the descriptor fdopendir was given, so a duplicate is handed over and `from`
    // stays open for fstatat and openat.
    const int own = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
    std::unique_ptr<DIR, DirectoryCloser> stream(own < 0 ? nullptr : ::fdopendir(own));
    if (!stream) {
      // When fdopendir fails the duplicate is not owned by a stream and must be closed here.
      if (own >= 0) ::close(own);
      return os_failure(relative.empty() ? "/" : relative);
    }
    // readdir returns null both at the end and on error; only errno, cleared before each call,
    // tells them apart.
    errno = 0;
    while (const dirent* entry = ::readdir(stream.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = relative.empty() ? name : relative + "/" + name;
      struct stat status {};
      // AT_SYMLINK_NOFOLLOW describes a link as a link, so it is copied as one rather than
      // followed.
      if (::fstatat(from, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return os_failure(path);
      }
      if (auto copied = copy_entry(from, to, name.c_str(), status, path); !copied) return copied;
      errno = 0;
    }
    if (errno != 0) return os_failure(relative.empty() ? "/" : relative);
    return {};
  }

 private:
  Result<void> copy_entry(int from, int to, const char* name, const struct stat& status,
                          const std::string& path) {
    switch (status.st_mode & S_IFMT) {
      case S_IFDIR:
        return copy_directory(from, to, name, status, path);
      case S_IFREG:
        return copy_file(from, to, name, status, path);
      case S_IFLNK:
        return copy_link(from, to, name, status, path);
      default:
        // Any other type is made with its file type and mode 0600; its real mode and owner come
        // from take_attributes_at.
        if (::mknodat(to, name, (status.st_mode & S_IFMT) | 0600, status.st_rdev) != 0) {
          return os_failure(path);
        }
        return take_attributes_at(to, name, status, path);
    }
  }

  Result<void> copy_directory(int from, int to, const char* name, const struct stat& status,
                              const std::string& path) {
    // Made owner-only so it can be filled; its own owner, mode and times come after its contents.
    if (::mkdirat(to, name, 0700) != 0) return os_failure(path);
    const File source(::openat(from, name, read_directory));
    const File copy(::openat(to, name, read_directory));
    if (!source || !copy) return os_failure(path);
    if (auto copied = copy_children(source.fd(), copy.fd(), path); !copied) return copied;
    // Last, so that filling it leaves its times alone.
    return take_attributes(copy.fd(), status, path);
  }

  Result<void> copy_file(int from, int to, const char* name, const struct stat& status,
                         const std::string& path) {
    // Only files with more than one link are recorded, keyed by device and inode. If "a" and "b/c"
    // share an inode, "a" is copied and "b/c" becomes a link to it.
    if (status.st_nlink > 1) {
      const auto [first, fresh] = linked_.try_emplace({status.st_dev, status.st_ino}, path);
      if (!fresh) {
        // The stored path is relative to the tree's top, so it is resolved from the data
        // directory; flag 0 does not follow a final link.
        if (::linkat(data_root_, first->second.c_str(), to, name, 0) != 0) return os_failure(path);
        return {};
      }
    }
    const File source(::openat(from, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!source) return os_failure(path);
    // O_EXCL fails rather than reuse an existing name; mode 0600 holds until the attributes are
    // taken.
    const File copy(::openat(to, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!copy) return os_failure(path);
    if (auto copied = copy_bytes(source.fd(), copy.fd(), status.st_size, path); !copied) {
      return copied;
    }
    return take_attributes(copy.fd(), status, path);
  }

  Result<void> copy_link(int from, int to, const char* name, const struct stat& status,
                         const std::string& path) {
    // A link's st_size is the length of its target, and one spare byte is allowed; readlinkat adds
    // no terminator, so the string is cut to the returned length.
    std::string target(static_cast<std::size_t>(status.st_size) + 1, '\0');
    const ssize_t length = ::readlinkat(from, name, target.data(), target.size());
    if (length < 0) return os_failure(path);
    target.resize(static_cast<std::size_t>(length));
    if (::symlinkat(target.c_str(), to, name) != 0) return os_failure(path);
    return take_attributes_at(to, name, status, path);
  }

  int data_root_;
  std::map<std::pair<dev_t, ino_t>, std::string> linked_;
};

}  // namespace

Result<VolumeFill> fill_volume(const std::filesystem::path& root, const std::string& target,
                               const std::filesystem::path& data) {
  const File source = open_in_root(root, target, O_RDONLY | O_DIRECTORY);
  if (!source) {
    // ENOENT means the image holds nothing at the target, which is reported as nothing_there and
    // not as an error.
    if (errno == ENOENT) return VolumeFill::nothing_there;
    if (errno == ENOTDIR) return fail("named volume target in image is not a directory");
    return std::unexpected(Error::last_os_error("opening " + target + " in the image"));
  }
  const File copy(::open(data.c_str(), read_directory));
  if (!copy) return std::unexpected(Error::last_os_error("opening " + data.string()));
  struct stat status {};
  // The source directory's status is applied to `data` only after its contents are copied, so that
  // filling it leaves its times alone.
  if (::fstat(source.fd(), &status) != 0) return os_failure(target);
  // The data directory is both the base for hard links and the first destination, so recorded
  // paths resolve under it.
  TreeCopy tree(copy.fd());
  if (auto copied = tree.copy_children(source.fd(), copy.fd(), ""); !copied) {
    return std::unexpected(copied.error());
  }
  if (auto taken = take_attributes(copy.fd(), status, target); !taken) {
    return std::unexpected(taken.error());
  }
  return VolumeFill::filled;
}

}  // namespace tarnel::agent
