/*
 * Serves a Unix socket on its own io_context and thread. The constructor removes any old socket
 * file, binds the acceptor and spawns accept(), which spawns one echo() per connection. echo()
 * writes back each chunk it reads and sends the farewell at end of file. The socket closes when
 * the coroutine ends. The destructor stops the context and joins the thread, dropping any open
 * connections.
 */
#include "tests/support/echo_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <vector>

namespace tarnel::test {

namespace asio = boost::asio;
using asio::local::stream_protocol;

namespace {

asio::awaitable<void> echo(stream_protocol::socket socket, std::string farewell) {
  std::vector<char> chunk(65536);
  for (;;) {
    auto [error, n] =
        co_await socket.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) break;
    // Any error other than end of file ends the connection without the farewell.
    if (error) co_return;
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(chunk.data(), n),
                                                             asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return;
  }
  co_await asio::async_write(socket, asio::buffer(farewell), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> accept(stream_protocol::acceptor& acceptor, std::string farewell) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(acceptor.get_executor(), echo(std::move(socket), farewell), asio::detached);
  }
}

}  // namespace

EchoServer::EchoServer(std::filesystem::path socket, std::string farewell)
    : farewell_(std::move(farewell)) {
  // Binding fails if the path exists, so a leftover socket file is removed first; a missing file
  // is fine.
  std::filesystem::remove(socket);
  auto acceptor = std::make_shared<stream_protocol::acceptor>(
      context_, stream_protocol::endpoint(socket.string()));
  // The lambda holds a shared_ptr to the acceptor, which keeps the acceptor alive while accept()
  // runs on it.
  asio::co_spawn(
      context_, [acceptor, this]() { return accept(*acceptor, farewell_); }, asio::detached);
  thread_ = std::thread([this] { context_.run(); });
}

EchoServer::~EchoServer() {
  context_.stop();
  thread_.join();
}

}  // namespace tarnel::test
