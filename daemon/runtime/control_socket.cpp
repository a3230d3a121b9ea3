/*
 * Creates the per-user directory for SSH control sockets and derives each socket's name from the
 * VM root and the guest address.
 */
#include "daemon/runtime/control_socket.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "common/sha256.hpp"

namespace tarnel::daemon {

common::Result<std::filesystem::path> control_socket_directory(const std::filesystem::path& base) {
  const auto directory = base / ("tarnel-" + std::to_string(::geteuid()));
  // An entry that already exists is accepted here and is checked below instead.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(common::Error::last_os_error());
  }
  struct stat info {};
  // lstat, not stat, so a symbolic link shows up as a link and fails the directory test.
  if (::lstat(directory.c_str(), &info) != 0)
    return std::unexpected(common::Error::last_os_error());
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return common::fail(directory.string() + " is not a directory private to this user");
  }
  return directory;
}

std::filesystem::path control_socket(const std::filesystem::path& directory,
                                     const std::filesystem::path& vm_root,
                                     boost::asio::ip::address_v4 guest) {
  // The NUL byte separates the root from the address, so two different pairs never join into the
  // same hashed string.
  return directory / common::sha256_hex(vm_root.native() + '\0' + guest.to_string(), 32);
}

}  // namespace tarnel::daemon
