#include "daemon/relay/docker_exchange.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "common/deadline.hpp"
#include "common/utf8.hpp"
#include "common/wait_forever.hpp"
#include "daemon/relay/byte_copy.hpp"
#include "daemon/relay/error_reply.hpp"
#include "daemon/relay/hangup_watch.hpp"
#include "daemon/relay/head_reader.hpp"
#include "daemon/relay/request_head.hpp"
#include "daemon/relay/response_status.hpp"
#include "daemon/relay/start_interception.hpp"
#include "daemon/relay/transport.hpp"
#include "daemon/relay/transport_spare.hpp"
#include "daemon/runtime/transport_diagnostics.hpp"

namespace tarnel::daemon::relay {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr auto connection_lifetime = 24h;
constexpr auto request_head_limit = 10s;
constexpr auto reply_write_limit = 5s;
constexpr auto preflight_limit = 30s;
constexpr auto start_relay_limit = 900s;
constexpr auto transport_grace = 1s;
// The most payload one transport frame carries.
constexpr std::size_t max_frame_payload = 65536;
// The most of the client's bytes read at once.
constexpr std::size_t request_read_size = std::size_t{1} << 20;
constexpr int max_interim_responses = 16;

// One client connection and what its exchange has done so far.
struct Exchange {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<TransportSpare> transports;
  ClientSocket client;
  // Set just before the first byte of any response goes to the client: from then on the host
  // can no longer answer in its own name.
  bool response_started = false;
  // What the client sent after its head, read together with it.
  std::string early_body;
  std::optional<StartClaim> start;
};

// A head the client got wrong is answered as its fault; any other failure before the response
// is the way to the guest failing.
std::string_view local_reply_status(const std::string& message) {
  static constexpr std::string_view client_faults[] = {bare_line_feed,
                                                       "Invalid Docker HTTP headers",
                                                       "Missing Docker HTTP request",
                                                       "Invalid Docker HTTP request",
                                                       "Invalid Docker HTTP header",
                                                       "Invalid escaped Docker request path",
                                                       "Invalid Docker request path"};
  if (message == "Docker HTTP headers are too large") return "431 Request Header Fields Too Large";
  if (std::ranges::find(client_faults, message) != std::end(client_faults))
    return "400 Bad Request";
  return "503 Service Unavailable";
}

asio::awaitable<void> write_reply(Exchange& exchange, std::string reply) {
  exchange.response_started = true;
  co_await common::with_deadline(
      asio::async_write(exchange.client, asio::buffer(reply), asio::as_tuple(asio::use_awaitable)),
      reply_write_limit);
}

// Client-to-guest bytes go in frames of a 4-byte big-endian length and the payload; an empty
// frame says that the client has finished sending. The frames of one piece of the client's
// bytes go out in one gathered write; an empty piece is the end frame.
asio::awaitable<common::Result<void>> write_frames(Pipe& transport, std::string_view bytes) {
  const std::size_t count =
      std::max<std::size_t>(1, (bytes.size() + max_frame_payload - 1) / max_frame_payload);
  std::vector<std::array<unsigned char, 4>> lengths(count);
  std::vector<asio::const_buffer> frames;
  frames.reserve(2 * count);
  for (auto& length : lengths) {
    const auto piece = bytes.substr(0, max_frame_payload);
    const auto n = static_cast<std::uint32_t>(piece.size());
    length = {static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
              static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    frames.push_back(asio::buffer(length));
    frames.push_back(asio::buffer(piece));
    bytes.remove_prefix(piece.size());
  }
  auto [error, written] =
      co_await asio::async_write(transport, frames, asio::as_tuple(asio::use_awaitable));
  if (error) co_return common::fail(error.message());
  co_return common::Result<void>();
}

// The request side: the head, then whatever the client sends until it ends its sending
// direction. Having passed that end on, it waits for the response side to finish.
asio::awaitable<common::Result<void>> send_request(Exchange& exchange, Pipe& transport,
                                                   std::string head) {
  if (auto sent = co_await write_frames(transport, head + exchange.early_body); !sent)
    co_return sent;
  exchange.early_body.clear();
  // Reads as large as the transport's pipe: a client that streams (an image upload) is woken
  // for room once per read, and each read is a few frames. Pages are only touched by what
  // a read brings.
  const auto buffer = std::make_unique_for_overwrite<char[]>(request_read_size);
  for (;;) {
    auto [error, n] = co_await exchange.client.async_read_some(
        asio::buffer(buffer.get(), request_read_size), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) break;
    if (error) co_return common::fail(error.message());
    if (auto sent = co_await write_frames(transport, std::string_view(buffer.get(), n)); !sent)
      co_return sent;
  }
  if (auto sent = co_await write_frames(transport, {}); !sent) co_return sent;
  co_await common::wait_forever();
  co_return common::Result<void>();
}

// The response side: interim responses are passed on as they come; at the final one the
// start claim, if any, learns the outcome, then everything else goes to the client unchanged.
asio::awaitable<common::Result<void>> relay_response(Exchange& exchange, Pipe& transport) {
  std::string pending;
  for (int interim = 0;;) {
    auto head = co_await read_head(transport, pending);
    if (!head) co_return std::unexpected(head.error());
    auto status = response_status(*head);
    if (!status) co_return std::unexpected(status.error());
    const bool final_status = *status < 100 || *status > 199 || *status == 101;
    if (!final_status && ++interim > max_interim_responses)
      co_return common::fail("Too many interim Docker responses");
    if (final_status && exchange.start) {
      auto start = std::move(*exchange.start);
      exchange.start.reset();
      auto completed = co_await std::move(start).complete(exchange.runtime->ports(), *status);
      if (!completed) co_return completed;
    }
    exchange.response_started = true;
    if (final_status) *head += pending;
    auto [error, written] = co_await asio::async_write(exchange.client, asio::buffer(*head),
                                                       asio::as_tuple(asio::use_awaitable));
    if (error) co_return common::fail(error.message());
    if (final_status) co_return co_await copy_bytes(transport, exchange.client);
  }
}

// A start of a container that does not exist is answered as Docker answers it, so that clients
// say "No such container"; anything else that stops a start before the guest hears of it (a
// port another container publishes, a guest not ready) conflicts with the VM's state.
std::string_view start_refusal_status(const std::string& message) {
  return message.find("not found") != std::string::npos ? "404 Not Found" : "409 Conflict";
}

// The SSH process's own words on why it ended (a refused connection, a denied login) tell the
// Docker client what the guest's silence means, as `tarnel` tells its user. `transport` has ended.
common::Error with_transport_reason(const common::Error& failure, common::Child& transport) {
  TransportDiagnostics diagnostics;
  diagnostics.drain(transport.stderr_pipe());
  std::string reason = common::utf8_lossy(diagnostics.text);
  std::ranges::replace(reason, '\r', ' ');
  std::ranges::replace(reason, '\n', ' ');
  const auto end = reason.find_last_not_of(' ');
  reason.erase(end == std::string::npos ? 0 : end + 1);
  return reason.empty() ? failure : common::Error(failure.message() + ": " + reason);
}

template <class... Outcomes>
common::Result<void> first_outcome(std::variant<Outcomes...> outcome) {
  return std::visit([](auto& result) { return std::move(result); }, outcome);
}

// Both directions at once until the response has ended or the client has gone away.
asio::awaitable<common::Result<void>> relay(Exchange& exchange, common::Child& transport,
                                            std::string head) {
  using namespace asio::experimental::awaitable_operators;
  co_return first_outcome(co_await (
      send_request(exchange, transport.stdin_pipe(), std::move(head)) ||
      relay_response(exchange, transport.stdout_pipe()) || client_hangs_up(exchange.client)));
}

asio::awaitable<common::Result<void>> handle(Exchange& exchange) {
  auto received =
      co_await common::with_deadline(read_head(exchange.client, exchange.early_body),
                                     std::chrono::steady_clock::duration(request_head_limit));
  if (!received) co_return common::fail("Docker request headers timed out");
  if (!*received) co_return std::unexpected(received->error());
  auto request = request_head(**received);
  if (!request) co_return std::unexpected(request.error());

  if (request->start_target) {
    // Starts wait their turn for the lock however many there are; the limit is for the
    // preflight's own work.
    auto operation = co_await exchange.runtime->operation_lock().lock();
    auto claimed = co_await common::with_deadline(
        claim_start(*exchange.runtime, std::move(operation), *request->start_target),
        std::chrono::steady_clock::duration(preflight_limit));
    if (!claimed || !*claimed) {
      const auto message = claimed ? claimed->error().message() : "Docker port preflight timed out";
      co_await write_reply(exchange, error_reply(start_refusal_status(message), message));
      co_return common::Result<void>();
    }
    if (auto pinned = request->pin_start((*claimed)->container_id()); !pinned) co_return pinned;
    exchange.start.emplace(std::move(**claimed));
  }

  auto transport = exchange.transports->take();
  if (!transport) co_return std::unexpected(transport.error());
  common::Result<void> outcome;
  if (exchange.start) {
    auto finished =
        co_await common::with_deadline(relay(exchange, *transport, std::move(request->head)),
                                       std::chrono::steady_clock::duration(start_relay_limit));
    outcome = finished ? std::move(*finished)
                       : common::fail("Docker start timed out; inspect state before retrying");
    // A start that did not reach its final status publishes nothing.
    exchange.start.reset();
  } else {
    outcome = co_await relay(exchange, *transport, std::move(request->head));
  }
  // A complete response need not wait for the transport's end.
  boost::system::error_code ignored;
  if (outcome) exchange.client.shutdown(ClientSocket::shutdown_send, ignored);
  co_await close_transport(*transport, transport_grace);
  if (!outcome && !exchange.response_started) {
    co_return std::unexpected(with_transport_reason(outcome.error(), *transport));
  }
  co_return outcome;
}

}  // namespace

std::shared_ptr<TransportSpare> docker_transports(std::shared_ptr<Runtime> runtime) {
  return TransportSpare::create(
      std::move(runtime), TransportMode::docker,
      {"Missing Docker transport input", "Missing Docker transport output"});
}

asio::awaitable<void> serve_docker_client(std::shared_ptr<Runtime> runtime,
                                          std::shared_ptr<TransportSpare> transports,
                                          ClientSocket client) {
  Exchange exchange{std::move(runtime), std::move(transports), std::move(client), false, {}, {}};
  auto outcome = co_await common::with_deadline(
      handle(exchange), std::chrono::steady_clock::duration(connection_lifetime));
  if (outcome && !*outcome && !exchange.response_started) {
    const auto& message = outcome->error().message();
    co_await write_reply(exchange, error_reply(local_reply_status(message), message));
  }
  boost::system::error_code ignored;
  exchange.client.shutdown(ClientSocket::shutdown_send, ignored);
  exchange.client.close(ignored);
}

}  // namespace tarnel::daemon::relay
