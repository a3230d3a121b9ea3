#include "guest-agent/http/socket_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "guest-agent/stores/directories.hpp"

namespace tarnel::agent {

using common::Error;
using common::Result;

Result<void> prepare_socket_path(const std::filesystem::path& path) {
  if (auto made = make_directories(path.parent_path(), 0755); !made) return made;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(Error::last_os_error("inspecting " + path.string()));
  }
  if (!S_ISSOCK(info.st_mode)) return common::fail("refusing to remove non-socket");
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(Error::last_os_error("removing " + path.string()));
  }
  return {};
}

Result<boost::asio::local::stream_protocol::acceptor> listen_private(
    const boost::asio::any_io_executor& executor, const std::filesystem::path& path) {
  using boost::asio::local::stream_protocol;
  stream_protocol::acceptor acceptor(executor);
  boost::system::error_code error;
  acceptor.open(stream_protocol(), error);
  if (!error) {
    // The socket is created without group and other bits, so it is never reachable by others,
    // not even between bind and chmod. Nothing else runs yet that could mind the umask change.
    const mode_t previous = ::umask(0177);
    acceptor.bind(stream_protocol::endpoint(path.string()), error);
    ::umask(previous);
  }
  if (!error) acceptor.listen(boost::asio::socket_base::max_listen_connections, error);
  if (error) return std::unexpected(Error("listening on " + path.string(), error));
  if (::chmod(path.c_str(), 0600) != 0) {
    return std::unexpected(Error::last_os_error("setting the mode of " + path.string()));
  }
  return acceptor;
}

}  // namespace tarnel::agent
