/*
 * Builds short plain-text HTTP/1.1 answers and writes any response to an agent connection from a
 * coroutine, without letting write errors escape as exceptions.
 */
#include "guest-agent/http/stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>
#include <string>

namespace tarnel::agent {

namespace http = boost::beast::http;

HttpResponse text_response(http::status status, std::string_view text) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::string(text) + "\n";
  response.keep_alive(false);
  // Must follow the body assignment: it sets Content-Length from the body as it stands at this
  // point.
  response.prepare_payload();
  return response;
}

boost::asio::awaitable<void> write_response(HttpStream& stream, HttpResponse response) {
  co_await http::async_write(stream, response, boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace tarnel::agent
