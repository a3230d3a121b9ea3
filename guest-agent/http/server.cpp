#include "guest-agent/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <vector>

#include "common/log.hpp"
#include "guest-agent/docker/unsupported.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

constexpr auto read_timeout = 10s;  // for a whole request, head and body
constexpr auto idle_timeout = 60s;  // between requests on a kept-alive connection
constexpr auto accept_retry_delay = 100ms;
// What is read and dropped of a request that was answered early.
constexpr auto linger_timeout = 2s;
constexpr std::size_t linger_limit = 256 * 1024;

// A request head that is not HTTP, as opposed to a connection that closed or timed out.
bool is_malformed(const beast::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

}  // namespace

HttpServer::HttpServer(asio::local::stream_protocol::acceptor acceptor, const MethodTable& methods)
    : acceptor_(std::move(acceptor)), rpc_(methods), connection_ended_(acceptor_.get_executor()) {}

asio::awaitable<void> HttpServer::serve() {
  while (!stopping_) {
    auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
    if (stopping_) break;
    if (error) {
      // Out of descriptors and the like: wait a moment rather than spin.
      common::log::warn("tarnel_agent", "accepting a connection failed",
                        {{"error", error.message()}});
      asio::steady_timer pause(acceptor_.get_executor(), accept_retry_delay);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    asio::co_spawn(
        acceptor_.get_executor(), session(HttpStream(std::move(socket))),
        [](std::exception_ptr failure) {
          if (!failure) return;
          try {
            std::rethrow_exception(failure);
          } catch (const std::exception& exception) {
            common::log::error("tarnel_agent", "connection failed", {{"error", exception.what()}});
          }
        });
  }
}

asio::awaitable<void> HttpServer::session(HttpStream stream) {
  auto self = connections_.insert(connections_.end(), Connection{&stream});
  struct Unregister {
    HttpServer& server;
    std::list<Connection>::iterator self;
    ~Unregister() {
      server.connections_.erase(self);
      server.connection_ended_.cancel();
    }
  } unregister{*this, self};

  beast::flat_buffer buffer;
  bool first = true;
  while (!stopping_) {
    self->busy = false;
    // The idle limit covers waiting for the next request and reading its head.
    stream.expires_after(first ? read_timeout : idle_timeout);
    first = false;
    http::request_parser<http::empty_body> head;
    // Bodies are bounded by the route that reads them.
    head.body_limit(boost::none);
    auto [error, read] =
        co_await http::async_read_header(stream, buffer, head, asio::as_tuple(asio::use_awaitable));
    if (error) {
      if (is_malformed(error)) {
        co_await write_response(stream, text_response(http::status::bad_request, "Bad Request"));
      }
      break;
    }
    self->busy = true;
    stream.expires_after(read_timeout);
    const auto& request = head.get();
    const std::string_view target = request.target();
    bool keep_alive = false;
    if (target.substr(0, target.find('?')) == "/rpc") {
      keep_alive = co_await rpc_.serve(stream, buffer, head);
    } else {
      co_await write_response(stream, docker_unsupported(request.method_string(), target));
    }
    if (!keep_alive) break;
  }
  co_await linger(stream);
}

asio::awaitable<void> HttpServer::linger(HttpStream& stream) {
  // A client refused before it sent its whole body would meet a broken pipe instead of the
  // answer; so the answer is ended first, and a bounded rest of the request read and dropped.
  beast::error_code ignored;
  stream.socket().shutdown(asio::socket_base::shutdown_send, ignored);
  stream.expires_after(linger_timeout);
  std::vector<char> discard(16 * 1024);
  for (std::size_t drained = 0; drained < linger_limit;) {
    auto [error, read] =
        co_await stream.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
    if (error) break;
    drained += read;
  }
  stream.close();
}

void HttpServer::close_connections(bool busy_too) {
  for (auto& connection : connections_) {
    if (busy_too || !connection.busy) connection.stream->close();
  }
}

asio::awaitable<void> HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  close_connections(false);
  bool forced = false;
  while (!connections_.empty()) {
    if (!forced && std::chrono::steady_clock::now() >= deadline) {
      common::log::warn("tarnel_agent", "closing requests still open at shutdown",
                        {{"count", std::to_string(connections_.size())}});
      close_connections(true);
      forced = true;
    }
    connection_ended_.expires_at(forced ? asio::steady_timer::time_point::max() : deadline);
    co_await connection_ended_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tarnel::agent
