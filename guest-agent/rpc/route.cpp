/*
 * Serves one RPC request on a connection whose request head has been read. It refuses anything but
 * POST, refuses when every slot is taken, then reads and strictly decodes the body. After that it
 * switches to an event stream and races the method against the client's departure. Every early
 * refusal answers in plain text and returns false, so the connection is not reused.
 */
#include "guest-agent/rpc/route.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <variant>

#include "guest-agent/http/client_gone.hpp"
#include "guest-agent/http/request_body.hpp"
#include "guest-agent/rpc/event_stream.hpp"
#include "guest-agent/rpc/request.hpp"

namespace tarnel::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<bool> RpcRoute::serve(HttpStream& stream, boost::beast::flat_buffer& buffer,
                                      http::request_parser<http::empty_body>& head) {
  if (head.get().method() != http::verb::post) {
    co_await write_response(stream,
                            text_response(http::status::method_not_allowed, "POST required"));
    co_return false;
  }
  // The permit lives until serve returns, so a slot stays taken for the whole method run,
  // including the events it streams.
  auto permit = slots_.try_acquire();
  if (!permit) {
    co_await write_response(
        stream, text_response(http::status::too_many_requests, "guest runtime is busy"));
    co_return false;
  }

  // Beast's own text for the body_limit error, handed to read_request_body with the stream and
  // parser.
  const auto body_too_large = make_error_code(http::error::body_limit).message();
  auto received = co_await read_request_body(stream, buffer, head, body_too_large);
  if (!received) co_return false;
  auto request = decode_strict_request(received->body());
  if (!request) {
    co_await write_response(stream,
                            text_response(http::status::bad_request, "invalid versioned request"));
    co_return false;
  }

  // From here on failures travel as events; the method may run as long as it needs.
  stream.expires_never();
  EventStream events(stream);
  if (!co_await events.open()) co_return false;
  const nlohmann::json params = request->params.value_or(nlohmann::json());
  // The || operator waits for the first awaitable to finish and cancels the other; index 0 holds
  // the method's result, so any other index means client_gone finished first.
  auto outcome = co_await (methods_.call(MethodCall{request->method, params, events}) ||
                           client_gone(stream.socket()));
  // A client that went away cancelled the method; there is nobody left to answer.
  if (outcome.index() != 0) co_return false;
  const bool finished = co_await events.finish(std::get<0>(outcome));
  // The connection is reused only when the event stream finished and the client asked for
  // keep-alive.
  co_return finished && received->keep_alive();
}

}  // namespace tarnel::agent
