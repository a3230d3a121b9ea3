#include "daemon/relay/builder_socket.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <variant>

#include "common/wait_forever.hpp"
#include "daemon/relay/byte_copy.hpp"
#include "daemon/relay/hangup_watch.hpp"
#include "daemon/relay/transport.hpp"
#include "daemon/runtime/guest_channels.hpp"

namespace tarnel::daemon::relay {

namespace asio = boost::asio;

namespace {

// Client to guest. The client's end of data becomes the end of the transport's input, which
// the guest side passes on to BuildKit as a half-close; BuildKit's answer keeps coming.
asio::awaitable<void> send_to_guest(ClientSocket& client, Pipe& transport) {
  if (co_await copy_bytes(client, transport)) {
    boost::system::error_code ignored;
    transport.close(ignored);
    co_await common::wait_forever();
  }
}

asio::awaitable<void> serve_builder_client(std::shared_ptr<Runtime> runtime, ClientSocket client) {
  using namespace asio::experimental::awaitable_operators;
  auto transport = open_transport(*runtime, TransportMode::buildkit, {"", ""});
  if (transport) {
    // The connection lasts until the guest side ends its output or the client goes away.
    co_await (send_to_guest(client, transport->stdin_pipe()) ||
              copy_bytes(transport->stdout_pipe(), client) || client_hangs_up(client));
    co_await close_transport(*transport, std::chrono::steady_clock::duration::zero());
  }
  boost::system::error_code ignored;
  client.shutdown(ClientSocket::shutdown_send, ignored);
  client.close(ignored);
}

}  // namespace

common::Result<BuilderSocket> BuilderSocket::bind(const asio::any_io_executor& executor,
                                                  const std::filesystem::path& vm_root,
                                                  std::shared_ptr<Runtime> runtime) {
  // BuildKit's protocol has no way for the host to say why it refuses.
  auto server = SocketServer::bind(executor, vm_root, "buildkit.sock",
                                   ConnectionLimit{max_builder_connections, ""},
                                   [runtime = std::move(runtime)](auto client) {
                                     return serve_builder_client(runtime, std::move(client));
                                   });
  if (!server) return std::unexpected(server.error());
  return BuilderSocket(std::move(*server));
}

}  // namespace tarnel::daemon::relay
