/*
 * Turns a file system path into a Unix stream socket address and returns failures as error values.
 * The listening form adds stricter checks before it passes the path to the general one.
 */
#include "common/unix_endpoint.hpp"

#include <sys/un.h>

namespace tarnel::common {

Result<boost::asio::local::stream_protocol::endpoint> unix_endpoint(
    const std::filesystem::path& path) {
  // sun_path must also hold the terminating zero.
  if (path.native().size() >= sizeof(sockaddr_un::sun_path)) {
    return std::unexpected(Error(std::make_error_code(std::errc::filename_too_long)));
  }
  return boost::asio::local::stream_protocol::endpoint(path.native());
}

Result<boost::asio::local::stream_protocol::endpoint> listening_endpoint(
    const std::filesystem::path& path) {
  // With this 104-byte limit, a path of 103 bytes passes and leaves room for the terminating zero,
  // while a path of 104 bytes is refused.
  constexpr std::size_t macos_address_bytes = 104;
  if (path.native().find('\0') != std::string::npos)
    return fail("paths must not contain interior null bytes");
  if (path.native().size() >= macos_address_bytes) return fail("path must be shorter than SUN_LEN");
  return unix_endpoint(path);
}

}  // namespace tarnel::common
