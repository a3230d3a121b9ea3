/*
 * Writes an RPC answer as a chunked HTTP/1.1 response of newline-delimited JSON events. open must
 * come first, to send the head. out and err may then be called any number of times, each sending
 * one chunk. finish sends the terminal event and the last chunk. Every line passes through
 * line_of, which enforces the event size limit.
 */
#include "guest-agent/rpc/event_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "api/limits.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using common::Result;

constexpr std::string_view frame_too_large = "response frame exceeds 1 MiB";

}  // namespace

asio::awaitable<bool> EventStream::open() {
  // 11 stands for HTTP/1.1, the version that chunked encoding needs.
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, "application/x-ndjson");
  head.chunked(true);
  http::response_serializer<http::empty_body> serializer{head};
  auto [error, written] =
      co_await http::async_write_header(stream_, serializer, asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

std::optional<std::string> EventStream::line_of(const api::RpcEvent& event) {
  std::string line = api::encode(event);
  // The limit is checked before the newline is added, so a sent line can be one byte longer than
  // max_event_bytes.
  if (line.size() > api::max_event_bytes) return std::nullopt;
  line.push_back('\n');
  return line;
}

asio::awaitable<Result<void>> EventStream::send(const std::string& line) {
  // Each line is its own chunk, so the client can act on every event as it arrives.
  auto [error, written] = co_await asio::async_write(stream_, http::make_chunk(asio::buffer(line)),
                                                     asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(common::Error("writing the answer", error));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> EventStream::out(std::string text) {
  auto line = line_of(api::RpcEvent{api::RpcEvent::Stdout{std::move(text)}});
  // Oversized output text is refused without writing anything, and the stream can still carry the
  // terminal event.
  if (!line) co_return common::fail(std::string(frame_too_large));
  co_return co_await send(*line);
}

asio::awaitable<Result<void>> EventStream::err(std::string text) {
  auto line = line_of(api::RpcEvent{api::RpcEvent::Stderr{std::move(text)}});
  if (!line) co_return common::fail(std::string(frame_too_large));
  co_return co_await send(*line);
}

asio::awaitable<bool> EventStream::finish(const Result<nlohmann::json>& outcome) {
  auto line = outcome ? line_of(api::RpcEvent{api::RpcEvent::Result{*outcome}})
                      : line_of(api::RpcEvent{
                            api::RpcEvent::Error{"runtime_error", outcome.error().message()}});
  // Either terminal event can be too large, an error message as well as a result; both are
  // replaced by a short output_too_large error.
  if (!line) {
    line = line_of(
        api::RpcEvent{api::RpcEvent::Error{"output_too_large", std::string(frame_too_large)}});
  }
  // If the event cannot be written, the last chunk is not attempted.
  if (!co_await send(*line)) co_return false;
  auto [error, count] = co_await asio::async_write(stream_, http::make_chunk_last(),
                                                   asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

}  // namespace tarnel::agent
