#include "guest-agent/http/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>

#include "api/limits.hpp"

namespace tarnel::agent {

namespace asio = boost::asio;
namespace http = boost::beast::http;

asio::awaitable<std::optional<HttpRequest>> read_request_body(
    HttpStream& stream, boost::beast::flat_buffer& buffer,
    http::request_parser<http::empty_body>& head, std::string_view too_large) {
  // Beast checks a declared length against the limit only while it reads the head, which
  // happened before the route was known, so the declared length is checked here.
  if (head.content_length().value_or(0) > api::max_request_bytes) {
    co_await write_response(stream, text_response(http::status::payload_too_large, too_large));
    co_return std::nullopt;
  }
  http::request_parser<http::string_body> parser(std::move(head));
  parser.body_limit(api::max_request_bytes);
  auto [read_error, read] =
      co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
  if (read_error) {
    co_await write_response(stream,
                            text_response(http::status::payload_too_large, read_error.message()));
    co_return std::nullopt;
  }
  co_return parser.release();
}

}  // namespace tarnel::agent
