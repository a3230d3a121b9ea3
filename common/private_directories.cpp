/*
 * Creates each component of a path with mode 0700, as far as the umask allows, passing over ones
 * that already exist. It then checks that the whole path is a directory.
 */
#include "common/private_directories.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace tarnel::common {

Result<void> create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path prefix;
  for (const auto& part : path) {
    prefix /= part;
    // EEXIST also comes back when the name is a file, which is why the stat below checks for a
    // directory.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(Error::last_os_error());
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::unexpected(Error::last_os_error());
  if (!S_ISDIR(info.st_mode))
    return std::unexpected(Error(std::make_error_code(std::errc::not_a_directory)));
  return {};
}

}  // namespace tarnel::common
