#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "daemon/relay/socket_server.hpp"
#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon::relay {

// `docker.sock` in the VM root: every connection is one HTTP exchange with the guest agent's
// Docker API, carried by an SSH transport of its own. Dropping it stops the server, abandons
// its connections and removes the socket file.
class DockerSocket {
 public:
  static common::Result<DockerSocket> bind(const boost::asio::any_io_executor& executor,
                                           const std::filesystem::path& vm_root,
                                           std::shared_ptr<Runtime> runtime);

  const std::filesystem::path& path() const { return server_->path(); }

 private:
  explicit DockerSocket(std::unique_ptr<SocketServer> server) : server_(std::move(server)) {}
  std::unique_ptr<SocketServer> server_;
};

}  // namespace tarnel::daemon::relay
