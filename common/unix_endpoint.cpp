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

}  // namespace tarnel::common
