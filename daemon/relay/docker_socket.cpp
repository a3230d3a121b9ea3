/*
 * Binds "docker.sock" in the VM root through SocketServer and hands each accepted client to
 * serve_docker_client. One transport source is made per socket and shared by every connection. The
 * connection limit is max_docker_connections, and its reply is a 503 JSON response built once here
 * by error_reply.
 */
#include "daemon/relay/docker_socket.hpp"

#include "daemon/relay/docker_exchange.hpp"
#include "daemon/relay/error_reply.hpp"
#include "daemon/runtime/guest_channels.hpp"

namespace tarnel::daemon::relay {

common::Result<DockerSocket> DockerSocket::bind(const boost::asio::any_io_executor& executor,
                                                const std::filesystem::path& vm_root,
                                                std::shared_ptr<Runtime> runtime) {
  // Made once, before the server exists, so that all connections draw from the same source rather
  // than one each.
  auto transports = docker_transports(runtime);
  auto server = SocketServer::bind(
      executor, vm_root, "docker.sock",
      ConnectionLimit{max_docker_connections,
                      error_reply("503 Service Unavailable", "Too many Docker connections")},
      [runtime = std::move(runtime), transports = std::move(transports)](auto client) {
        return serve_docker_client(runtime, transports, std::move(client));
      });
  // A bind failure passes its error through unchanged, and no DockerSocket is made.
  if (!server) return std::unexpected(server.error());
  return DockerSocket(std::move(*server));
}

}  // namespace tarnel::daemon::relay
