#include "guest-agent/http/server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <vector>

#include "common/accept.hpp"
#include "common/log.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto read_timeout = 10s;  // for a whole request, head and body
constexpr auto idle_timeout = 60s;  // between requests on a kept-alive connection
// What is read and dropped of a request that was answered early.
constexpr auto linger_timeout = 2s;
constexpr std::size_t linger_limit = 256 * 1024;

// A request head that is not HTTP, as opposed to a connection that closed or timed out.
bool is_malformed(const beast::error_code& error) {
  return error.category() == http::make_error_code(http::error::bad_target).category() &&
         error != http::error::end_of_stream && error != http::error::partial_message;
}

// A client refused before it sent its whole body would meet a broken pipe instead of the
// answer; so the answer is ended first, and a bounded rest of the request read and dropped.
asio::awaitable<void> linger(HttpStream& stream) {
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

}  // namespace

HttpServer::HttpServer(asio::local::stream_protocol::acceptor acceptor, const MethodTable& methods,
                       sessions::SessionTargets* session_targets,
                       std::shared_ptr<docker::DockerEvents> docker_events, const Engine* engine)
    : acceptor_(std::move(acceptor)),
      rpc_(methods),
      docker_(methods,
              docker_events ? std::move(docker_events) : std::make_shared<docker::DockerEvents>(),
              session_targets, engine) {
  if (session_targets != nullptr) sessions_.emplace(*session_targets);
}

asio::awaitable<void> HttpServer::serve() {
  while (!stopping_) {
    auto socket = co_await common::accept_next(acceptor_, "tarnel_agent", "agent socket");
    if (!socket || stopping_) break;
    adopt(std::move(*socket));
  }
}

void HttpServer::adopt(asio::local::stream_protocol::socket socket) {
  const auto executor = socket.get_executor();
  connections_.spawn(executor, "http connection", session(HttpStream(std::move(socket))));
}

asio::awaitable<void> HttpServer::session(HttpStream stream) {
  beast::flat_buffer buffer;
  bool first = true;
  while (!stopping_) {
    // The idle limit covers waiting for the next request and reading its head.
    stream.expires_after(first ? read_timeout : idle_timeout);
    first = false;
    http::request_parser<http::empty_body> head;
    // Bodies are bounded by the route that reads them.
    head.body_limit(boost::none);
    // Waiting for a request is the one place where a shutdown's total cancellation may end the
    // connection; a request in progress only yields to a terminal one.
    co_await asio::this_coro::reset_cancellation_state(asio::enable_total_cancellation());
    auto [error, read] =
        co_await http::async_read_header(stream, buffer, head, asio::as_tuple(asio::use_awaitable));
    co_await asio::this_coro::reset_cancellation_state();
    if (error) {
      if (is_malformed(error)) {
        co_await write_response(stream, text_response(http::status::bad_request, "Bad Request"));
      }
      break;
    }
    stream.expires_after(read_timeout);
    const auto& request = head.get();
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    bool keep_alive = false;
    if (path == "/rpc") {
      keep_alive = co_await rpc_.serve(stream, buffer, head);
    } else if (path == "/tarnel/session" && sessions_) {
      co_await sessions_->serve(stream, buffer, head);
    } else {
      co_await docker_.serve(stream, buffer, head);
    }
    if (!keep_alive) break;
  }
  // A stopping agent has no time to drain what a client still sends.
  if (!stopping_) co_await linger(stream);
}

asio::awaitable<void> HttpServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  stopping_ = true;
  beast::error_code ignored;
  acceptor_.close(ignored);
  connections_.cancel(asio::cancellation_type::total);
  asio::steady_timer grace(acceptor_.get_executor(), deadline);
  auto ended =
      co_await (connections_.wait() || grace.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (ended.index() == 0) co_return;
  common::log::warn("tarnel_agent", "closing requests still open at shutdown",
                    {{"count", std::to_string(connections_.size())}});
  connections_.cancel(asio::cancellation_type::terminal);
  co_await connections_.wait();
}

}  // namespace tarnel::agent
