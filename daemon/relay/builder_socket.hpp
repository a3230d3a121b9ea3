#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "common/error.hpp"
#include "daemon/relay/socket_server.hpp"
#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon::relay {

// `buildkit.sock` in the VM root: every connection is relayed byte for byte to BuildKit in the
// guest through an SSH transport of its own. Nothing is parsed or answered here; a failure
// closes the connection. Dropping it stops the server, abandons its connections and removes
// the socket file.
class BuilderSocket {
 public:
  static common::Result<BuilderSocket> bind(const boost::asio::any_io_executor& executor,
                                            const std::filesystem::path& vm_root,
                                            std::shared_ptr<Runtime> runtime);

  const std::filesystem::path& path() const { return server_->path(); }

 private:
  explicit BuilderSocket(std::unique_ptr<SocketServer> server) : server_(std::move(server)) {}
  std::unique_ptr<SocketServer> server_;
};

}  // namespace tarnel::daemon::relay
