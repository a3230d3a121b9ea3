/*
 * Writes every answer of the Docker API. Whole responses (JSON, empty or text) go through
 * write_whole, which adds the fixed Docker headers, sets the length from the body and arms a write
 * deadline. A streamed answer first sends a chunked head with open_chunked, then write_chunk for
 * each piece and finish_chunks at the end; write_raw is for connections whose head the route wrote
 * itself. status_for_message turns an error's text into an HTTP status by keyword, which
 * reply_error and refusal_status rely on.
 */
#include "guest-agent/docker/reply.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <cctype>
#include <chrono>
#include <string>

namespace tarnel::agent::docker {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// A client that reads nothing for this long is taken to be gone.
constexpr auto write_timeout = 30s;

template <class Body>
void set_docker_headers(http::response<Body>& response) {
  // Matches the ApiVersion that /version reports.
  response.set("API-Version", "1.47");
  response.set("Docker-Experimental", "false");
  // The classic builder's POST /build: a Docker CLI without Buildx builds through it.
  response.set("Builder-Version", "1");
  response.set("OSType", "linux");
  response.set(http::field::server, "Tarnel/containerd");
  response.keep_alive(false);
}

asio::awaitable<void> write_whole(DockerRequest& request, HttpResponse response) {
  set_docker_headers(response);
  // Sets Content-Length from the body, so it must come after the body is filled.
  response.prepare_payload();
  // The deadline is set again before every write, so each write gets the full 30 seconds.
  request.stream.expires_after(write_timeout);
  co_await write_response(request.stream, std::move(response));
}

// A plain, case-sensitive substring search; status_for_message lower-cases the text before calling
// it.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  return std::ranges::any_of(
      needles, [text](std::string_view needle) { return text.find(needle) != text.npos; });
}

}  // namespace

std::string json_line(const nlohmann::json& value) {
  // Without the replace handler, dump throws on text that is not valid UTF-8.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

asio::awaitable<void> reply_json(DockerRequest& request, http::status status,
                                 const nlohmann::json& body) {
  // 11 is HTTP/1.1.
  HttpResponse response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = json_line(body);
  co_await write_whole(request, std::move(response));
}

asio::awaitable<void> reply_empty(DockerRequest& request, http::status status) {
  co_await write_whole(request, HttpResponse{status, 11});
}

asio::awaitable<void> reply_message(DockerRequest& request, http::status status,
                                    std::string_view message) {
  // Named: g++ 12 cannot build a braced temporary inside a co_await.
  const nlohmann::json body{{"message", message}};
  co_await reply_json(request, status, body);
}

asio::awaitable<void> reply_error(DockerRequest& request, const common::Error& error) {
  // The same text both chooses the status and becomes the message the client sees.
  co_await reply_message(request, status_for_message(error.message()), error.message());
}

asio::awaitable<void> reply_text(DockerRequest& request, http::status status,
                                 std::string_view content_type, std::string_view body) {
  HttpResponse response{status, 11};
  response.set(http::field::content_type, content_type);
  // For HEAD the headers are sent but the body stays empty.
  if (request.head.get().method() != http::verb::head) response.body() = std::string(body);
  co_await write_whole(request, std::move(response));
}

// The order of the checks decides. "No such container" gives 404. "Name already in use" gives 409.
// "not found ... in use" also gives 409, because conflict words cancel a not-found. "already" does
// not cancel it, so "no such network: already removed" gives 404. Then "unsupported network
// driver" gives 501, "name is required" gives 400, and any text that matches nothing gives 500.
http::status status_for_message(std::string_view message) {
  std::string text(message);
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const bool conflict = contains_any(text, {"already", "conflict", "in use", "used by"});
  if (contains_any(text, {"not_found", "not found", "no such"}) &&
      !contains_any(text, {"in use", "used by", "conflict"})) {
    return http::status::not_found;
  }
  if (conflict) return http::status::conflict;
  if (contains_any(text, {"unsupported", "not implemented", "not supported"})) {
    return http::status::not_implemented;
  }
  if (contains_any(text, {"invalid", "required", "must ", "only ", "unknown field"})) {
    return http::status::bad_request;
  }
  if (contains_any(text, {"unavailable", "not ready"})) return http::status::service_unavailable;
  return http::status::internal_server_error;
}

// Two steps differ from status_for_message. An "invalid " prefix gives 400 before any keyword is
// looked at, so "invalid host port; ... unsupported" is 400, not 501. Otherwise only a 500 is
// turned into 400, while 404, 409, 501 and 503 are kept.
http::status refusal_status(std::string_view message) {
  if (message.starts_with("invalid ")) return http::status::bad_request;
  const auto status = status_for_message(message);
  return status == http::status::internal_server_error ? http::status::bad_request : status;
}

asio::awaitable<bool> open_chunked(DockerRequest& request, std::string_view content_type) {
  http::response<http::empty_body> head{http::status::ok, 11};
  set_docker_headers(head);
  head.set(http::field::content_type, content_type);
  head.chunked(true);
  // The serializer over an empty body writes only the head; the chunks follow as separate writes.
  http::response_serializer<http::empty_body> serializer{head};
  request.stream.expires_after(write_timeout);
  auto [error, written] = co_await http::async_write_header(request.stream, serializer,
                                                            asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

asio::awaitable<bool> write_chunk(DockerRequest& request, std::string_view bytes) {
  if (bytes.empty()) co_return true;  // an empty chunk would end the body
  request.stream.expires_after(write_timeout);
  // make_chunk adds the size prefix and the CRLF framing that chunked encoding needs.
  auto [error, written] = co_await asio::async_write(
      request.stream, http::make_chunk(asio::buffer(bytes)), asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

// No framing at all: the bytes reach the socket exactly as given.
asio::awaitable<bool> write_raw(DockerRequest& request, std::string_view bytes) {
  request.stream.expires_after(write_timeout);
  auto [error, written] = co_await asio::async_write(request.stream, asio::buffer(bytes),
                                                     asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

asio::awaitable<void> finish_chunks(DockerRequest& request) {
  request.stream.expires_after(write_timeout);
  // The result is discarded: as_tuple keeps a failed write from throwing, and nothing is left to
  // send after the last chunk.
  co_await asio::async_write(request.stream, http::make_chunk_last(),
                             asio::as_tuple(asio::use_awaitable));
}

}  // namespace tarnel::agent::docker
