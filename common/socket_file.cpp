/*
 * Opens a listening Unix socket file after checking its path and removing only a leftover socket
 * at that spot. Each step returns its failure as an error value instead of throwing.
 */
#include "common/socket_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unix_endpoint.hpp"

namespace tarnel::common {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

Result<void> clear_stale_socket(const std::filesystem::path& path, std::string_view name) {
  struct stat status {};
  // lstat does not follow a symbolic link, so a link is seen as itself and refused rather than
  // resolved to its target.
  if (::lstat(path.c_str(), &status) != 0) {
    // An absent file is the normal first run and needs no removal.
    if (errno == ENOENT) return {};
    return std::unexpected(Error::last_os_error());
  }
  if (!S_ISSOCK(status.st_mode))
    return fail("refusing to replace a non-socket at " + std::string(name));
  if (::unlink(path.c_str()) != 0) return std::unexpected(Error::last_os_error());
  return {};
}

}  // namespace

Result<stream_protocol::acceptor> listen_on_socket_file(const asio::any_io_executor& executor,
                                                        const std::filesystem::path& directory,
                                                        std::string_view name) {
  const auto path = directory / name;
  // Checked before the file system is touched: a path with a NUL byte would reach the system
  // calls cut short, naming another file.
  auto endpoint = listening_endpoint(path);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (auto cleared = clear_stale_socket(path, name); !cleared)
    return std::unexpected(cleared.error());

  stream_protocol::acceptor listener(executor);
  boost::system::error_code error;
  // The three calls stop at the first one that sets error, which is then returned.
  if (listener.open(endpoint->protocol(), error) || listener.bind(*endpoint, error) ||
      listener.listen(asio::socket_base::max_listen_connections, error)) {
    return std::unexpected(Error(std::error_code(error)));
  }
  // bind has already created the file, so on failure it is unlinked rather than left behind with
  // its default permissions.
  if (::chmod(path.c_str(), 0600) != 0) {
    auto failure = Error::last_os_error();
    ::unlink(path.c_str());
    return std::unexpected(std::move(failure));
  }
  return listener;
}

}  // namespace tarnel::common
