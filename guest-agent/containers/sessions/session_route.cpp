/*
 * Serves a session request on an HTTP connection. Only POST is accepted; the body is read and
 * decoded into SessionOptions, and a bad request gets a plain-text HTTP response. After that the
 * connection leaves HTTP: the raw stream head is written, the target is opened, and any failure
 * from then on goes to the client as an error frame. The subscriber joins the target's hub, and
 * claims input if asked, before a new process is started, and then relay_frames carries the
 * session.
 */
#include "guest-agent/containers/sessions/session_route.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>

#include "common/deadline.hpp"
#include "guest-agent/containers/sessions/frame_relay.hpp"
#include "guest-agent/containers/sessions/session_frame.hpp"
#include "guest-agent/http/request_body.hpp"
#include "guest-agent/http/stream_head.hpp"

namespace tarnel::agent::sessions {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

constexpr auto head_write_deadline = 30s;

asio::awaitable<bool> write_all(asio::local::stream_protocol::socket& socket, std::string bytes) {
  auto written = co_await common::with_deadline(
      asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable)),
      head_write_deadline);
  // False when the deadline passed or the write reported an error.
  co_return written && !std::get<0>(*written);
}

}  // namespace

asio::awaitable<void> SessionRoute::serve(HttpStream& stream, beast::flat_buffer& buffer,
                                          http::request_parser<http::empty_body>& head) {
  if (head.get().method() != http::verb::post) {
    co_await write_response(stream,
                            text_response(http::status::method_not_allowed,
                                          http::obsolete_reason(http::status::method_not_allowed)));
    co_return;
  }
  auto request =
      co_await read_request_body(stream, buffer, head, "Session request exceeds 128 KiB");
  if (!request) co_return;
  auto options = decode_session_options(request->body());
  if (!options) {
    co_await write_response(stream,
                            text_response(http::status::bad_request, options.error().message()));
    co_return;
  }

  // From here on the connection is the session's, with the relay's own deadlines.
  stream.expires_never();
  auto& socket = stream.socket();
  const std::string upgrade((*request)[http::field::upgrade]);
  // The head goes out before the target is opened, so an open failure cannot be an HTTP status any
  // more.
  if (!co_await write_all(socket, raw_stream_head(upgrade))) co_return;
  auto target = co_await targets_.open(*options);
  if (!target) {
    co_await write_all(socket, error_frame(target.error().message()));
    co_return;
  }
  const auto executor = co_await asio::this_coro::executor;
  const auto subscriber = target->hub->subscribe(executor);
  // The result is ignored: when another subscriber holds the input, this one only receives output,
  // and write_input refuses its bytes later.
  if (options->stdin) subscriber->claim_input();
  // start is set only for a process this request creates. The resize below is only for an existing
  // process with a terminal, and a width or height of 0, which decoding allows, skips it.
  if (target->start) {
    if (auto started = co_await target->start(); !started) {
      co_await write_all(socket, error_frame(started.error().message()));
      co_return;
    }
  } else if (target->hub->tty() && options->width > 0 && options->height > 0) {
    // The main process's terminal takes the size of the client that attaches.
    (void)co_await subscriber->resize(options->width, options->height);
  }
  // Bytes the HTTP parser read beyond the request are already client frames. They are passed to
  // the relay so none are lost, and the buffer is emptied.
  const auto pending = buffer.data();
  std::string received(static_cast<const char*>(pending.data()), pending.size());
  buffer.consume(buffer.size());
  co_await relay_frames(socket, std::move(received), *subscriber);
}

}  // namespace tarnel::agent::sessions
