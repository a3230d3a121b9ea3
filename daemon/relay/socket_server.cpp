#include "daemon/relay/socket_server.hpp"

#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "common/accept.hpp"
#include "common/deadline.hpp"
#include "common/limiter.hpp"
#include "common/socket_file.hpp"
#include "common/task_group.hpp"

namespace tarnel::daemon::relay {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

using namespace std::chrono_literals;

// How long a refused client is given to take its answer and go.
constexpr auto refusal_limit = 2s;

// Reads until the client closes; true then.
asio::awaitable<bool> drain(stream_protocol::socket& client) {
  std::array<char, 4096> ignored;
  for (;;) {
    auto [error, n] =
        co_await client.async_read_some(asio::buffer(ignored), asio::as_tuple(asio::use_awaitable));
    if (error) co_return true;
  }
}

// The permit goes back when the connection's task ends, however it ends.
asio::awaitable<void> serve(std::shared_ptr<ConnectionHandler> handler,
                            stream_protocol::socket client, common::Limiter::Permit) {
  co_await (*handler)(std::move(client));
}

// Tells a client that every place is taken. What it sends meanwhile is read and dropped until
// it closes (or a short while has passed): closing a socket with unread bytes in it would make
// the client's read fail with a reset instead of giving it the answer.
asio::awaitable<void> refuse(stream_protocol::socket client, std::string refusal,
                             common::Limiter::Permit) {
  co_await common::with_deadline(
      asio::async_write(client, asio::buffer(refusal), asio::as_tuple(asio::use_awaitable)),
      refusal_limit);
  boost::system::error_code ignored;
  client.shutdown(stream_protocol::socket::shutdown_send, ignored);
  co_await common::with_deadline(drain(client), refusal_limit);
}

asio::awaitable<void> accept_loop(asio::any_io_executor executor,
                                  std::shared_ptr<stream_protocol::acceptor> listener,
                                  std::shared_ptr<ConnectionHandler> handler, ConnectionLimit limit,
                                  std::string name) {
  common::Limiter permits(limit.connections);
  // Refusals are bounded too: past both limits a client is closed without a byte.
  common::Limiter refusals(limit.connections);
  // Dropping the group when the loop ends abandons every connection.
  common::TaskGroup connections;
  for (;;) {
    auto client = co_await common::accept_next(*listener, "tarneld::relay", name);
    if (!client) co_return;
    if (auto permit = permits.try_acquire()) {
      connections.spawn(executor, name, serve(handler, std::move(*client), std::move(*permit)));
    } else if (auto place = limit.refusal.empty() ? std::nullopt : refusals.try_acquire()) {
      connections.spawn(executor, name,
                        refuse(std::move(*client), limit.refusal, std::move(*place)));
    }
  }
}

}  // namespace

common::Result<std::unique_ptr<SocketServer>> SocketServer::bind(
    const asio::any_io_executor& executor, const std::filesystem::path& vm_root,
    std::string_view name, ConnectionLimit limit, ConnectionHandler handler) {
  auto listener = common::listen_on_socket_file(executor, vm_root, name);
  if (!listener) return std::unexpected(listener.error());
  auto accept = common::Task::spawn(
      executor, "accept " + std::string(name) + " connections",
      accept_loop(executor, std::make_shared<stream_protocol::acceptor>(std::move(*listener)),
                  std::make_shared<ConnectionHandler>(std::move(handler)), std::move(limit),
                  std::string(name) + " connection"));
  return std::unique_ptr<SocketServer>(new SocketServer(vm_root / name, std::move(accept)));
}

SocketServer::~SocketServer() {
  accept_.abort();
  ::unlink(path_.c_str());
}

}  // namespace tarnel::daemon::relay
