#include "daemon/relay/socket_server.hpp"

#include <unistd.h>

#include "common/accept.hpp"
#include "common/limiter.hpp"
#include "common/socket_file.hpp"
#include "common/task_group.hpp"

namespace tarnel::daemon::relay {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

// The permit goes back when the connection's task ends, however it ends.
asio::awaitable<void> serve(std::shared_ptr<ConnectionHandler> handler,
                            stream_protocol::socket client, common::Limiter::Permit) {
  co_await (*handler)(std::move(client));
}

asio::awaitable<void> accept_loop(asio::any_io_executor executor,
                                  std::shared_ptr<stream_protocol::acceptor> listener,
                                  std::shared_ptr<ConnectionHandler> handler, std::string name) {
  common::Limiter permits(max_connections);
  // Dropping the group when the loop ends abandons every connection.
  common::TaskGroup connections;
  for (;;) {
    auto client = co_await common::accept_next(*listener, "tarneld::relay", name);
    if (!client) co_return;
    auto permit = permits.try_acquire();
    if (!permit) continue;  // closed without a byte
    connections.spawn(executor, name, serve(handler, std::move(*client), std::move(*permit)));
  }
}

}  // namespace

common::Result<std::unique_ptr<SocketServer>> SocketServer::bind(
    const asio::any_io_executor& executor, const std::filesystem::path& vm_root,
    std::string_view name, ConnectionHandler handler) {
  auto listener = common::listen_on_socket_file(executor, vm_root, name);
  if (!listener) return std::unexpected(listener.error());
  auto accept = common::Task::spawn(
      executor, "accept " + std::string(name) + " connections",
      accept_loop(executor, std::make_shared<stream_protocol::acceptor>(std::move(*listener)),
                  std::make_shared<ConnectionHandler>(std::move(handler)),
                  std::string(name) + " connection"));
  return std::unique_ptr<SocketServer>(new SocketServer(vm_root / name, std::move(accept)));
}

SocketServer::~SocketServer() {
  accept_.abort();
  ::unlink(path_.c_str());
}

}  // namespace tarnel::daemon::relay
