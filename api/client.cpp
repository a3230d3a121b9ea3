/*
 * Sends one request to the daemon over its Unix control socket and reads the newline-framed event
 * stream that answers it. connect_and_send encodes the request, refuses it when it is over the
 * size limit and runs connect plus write under one 5-second deadline; the connected socket is then
 * wrapped in a buffered reader. EventReader decodes one frame on each next() call and records
 * whether that frame was terminal. call() loops over the events until a result or error event
 * arrives.
 */
#include "api/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <chrono>

#include "api/limits.hpp"
#include "api/vm_root.hpp"
#include "common/deadline.hpp"
#include "common/unix_endpoint.hpp"

namespace tarnel::api {
namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;

namespace {

constexpr auto connect_deadline = std::chrono::seconds(5);

// Names the socket: a client pointed at another VM root than the daemon's sees which one it
// tried.
common::Error cannot_connect(const std::filesystem::path& socket_path, const std::string& reason) {
  return common::Error("Cannot connect to tarneld at " + socket_path.string() + ": " + reason +
                       ". Open Tarnel or start tarneld.");
}

asio::awaitable<common::Result<local_socket>> connect_and_write(std::filesystem::path socket_path,
                                                                std::string line) {
  local_socket socket(co_await asio::this_coro::executor);
  auto endpoint = common::unix_endpoint(socket_path);
  // A path that cannot form an endpoint is reported like a failed connect, with the path named.
  if (!endpoint) co_return std::unexpected(cannot_connect(socket_path, endpoint.error().message()));
  auto [connect_error] =
      co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) {
    co_return std::unexpected(cannot_connect(socket_path, common::Error(connect_error).message()));
  }
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(line), asio::as_tuple(asio::use_awaitable));
  // A write error does not name the socket, since the connection itself succeeded.
  if (write_error) co_return std::unexpected(common::Error(std::error_code(write_error)));
  co_return std::move(socket);
}

}  // namespace

asio::awaitable<common::Result<DaemonConnection>> connect_and_send(
    const std::filesystem::path& vm_root, const Request& request) {
  auto line = encode(request);
  // The limit is checked before the newline is appended, so a request of exactly max_request_bytes
  // is still sent.
  if (line.size() > max_request_bytes) co_return common::fail("Request exceeds 128 KiB");
  line.push_back('\n');

  auto socket = co_await common::with_deadline(
      connect_and_write(control_socket_path(vm_root), std::move(line)), connect_deadline);
  // An empty outer result means the deadline passed; the inner result holds the connect or write
  // error.
  if (!socket) co_return common::fail("Connecting to tarneld timed out");
  if (!*socket) co_return std::unexpected(socket->error());
  co_return DaemonConnection(std::move(**socket));
}

asio::awaitable<common::Result<RpcEvent>> EventReader::next() {
  auto line = co_await read_frame(connection_, max_event_bytes);
  if (!line) {
    co_return common::fail("Daemon stream ended before completion: " + line.error().message());
  }
  auto event = decode_event(*line);
  if (!event) co_return common::fail("Invalid daemon response: " + event.error().message());
  // This is set from every event, so finished() turns true on the terminal event.
  finished_ = event->is_terminal();
  co_return std::move(*event);
}

asio::awaitable<common::Result<nlohmann::json>> call(const std::filesystem::path& vm_root,
                                                     const Request& request) {
  auto connection = co_await connect_and_send(vm_root, request);
  if (!connection) co_return std::unexpected(connection.error());
  EventReader events(*connection);
  // Output events are neither a result nor an error, so the loop goes on past them; a stream that
  // ends first comes back as next()'s error.
  for (;;) {
    auto event = co_await events.next();
    if (!event) co_return std::unexpected(event.error());
    if (auto* result = std::get_if<RpcEvent::Result>(&event->value))
      co_return std::move(result->data);
    if (auto* error = std::get_if<RpcEvent::Error>(&event->value)) {
      co_return common::fail(error->code + ": " + error->message);
    }
  }
}

}  // namespace tarnel::api
