/*
 * Opens files below a container's root with openat2, so that every step of the lookup stays inside
 * that root. read_contained_file says whether the file is missing, regular or something else, and
 * reads at most max_bytes of a regular one.
 */
#include "guest-agent/containers/contained_file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace tarnel::agent {

common::File open_in_root(const std::filesystem::path& root, const std::filesystem::path& path,
                          int flags) {
  const common::File directory(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return {};
  open_how how{};
  // O_CLOEXEC is added to whatever flags the caller gives.
  how.flags = static_cast<std::uint64_t>(flags) | O_CLOEXEC;
  // RESOLVE_IN_ROOT resolves as if root were "/"; RESOLVE_NO_MAGICLINKS refuses /proc-style magic
  // links.
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const std::string inside = path.relative_path().string();
  // An empty relative path, as "/" gives, becomes ".", which is root itself.
  return common::File(static_cast<int>(::syscall(
      SYS_openat2, directory.fd(), inside.empty() ? "." : inside.c_str(), &how, sizeof(how))));
}

ContainedFile read_contained_file(const std::filesystem::path& root,
                                  const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open of a FIFO from blocking; such a file then counts as other.
  const common::File file = open_in_root(root, path, O_RDONLY | O_NONBLOCK);
  if (!file) return {};
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) return {};
  if (!S_ISREG(status.st_mode)) return {ContainedFile::Kind::other, {}};
  ContainedFile found{ContainedFile::Kind::regular, {}};
  found.text.resize(max_bytes);
  std::size_t filled = 0;
  while (filled < max_bytes) {
    const auto got = ::read(file.fd(), found.text.data() + filled, max_bytes - filled);
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  found.text.resize(filled);
  return found;
}

}  // namespace tarnel::agent
