#include "daemon/runtime/guest_call.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <variant>

#include "api/frame.hpp"
#include "api/limits.hpp"
#include "api/methods.hpp"
#include "common/deadline.hpp"
#include "common/utf8.hpp"
#include "common/wait_forever.hpp"
#include "daemon/runtime/transport_diagnostics.hpp"

namespace tarnel::daemon {

namespace asio = boost::asio;
using asio::posix::stream_descriptor;
using nlohmann::json;

namespace {

// Collects standard error until it ends; only a read error ends the call.
asio::awaitable<common::Result<json>> collect_diagnostics(stream_descriptor& pipe,
                                                          TransportDiagnostics& diagnostics) {
  std::array<char, TransportDiagnostics::chunk> chunk;
  for (;;) {
    auto [error, n] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) break;
    if (error) co_return common::fail(error.message());
    diagnostics.append(std::string_view(chunk.data(), n));
  }
  // The event stream decides the outcome.
  co_await common::wait_forever();
  co_return json();
}

// The event stream broke off before a terminal event; the message is made once everything
// the transport wrote on standard error has been collected.
struct TransportEnded {
  std::string error;
};

asio::awaitable<std::variant<common::Result<json>, TransportEnded>> relay_events(
    api::BufferedReader<stream_descriptor>& output, const EventSender& events) {
  for (;;) {
    auto line = co_await api::read_frame(output, api::max_event_bytes);
    if (!line) co_return TransportEnded{line.error().message()};
    auto event = api::decode_event(*line);
    if (!event) co_return common::fail("Invalid guest response: " + event.error().message());
    if (auto* result = std::get_if<api::RpcEvent::Result>(&event->value))
      co_return common::Result<json>(std::move(result->data));
    if (auto* error = std::get_if<api::RpcEvent::Error>(&event->value)) {
      // The daemon reports every failure as a runtime_error: the guest's kind is worth naming
      // only when it is another.
      if (error->code == "runtime_error") co_return common::fail(error->message);
      co_return common::fail(error->code + ": " + error->message);
    }
    if (!events) continue;
    auto [closed] = co_await events->async_send(boost::system::error_code{}, std::move(*event),
                                                asio::as_tuple(asio::use_awaitable));
    if (closed) co_return common::fail("Client disconnected");
  }
}

}  // namespace

asio::awaitable<common::Result<json>> call_guest(common::SpawnOptions transport,
                                                 api::Request request, EventSender events,
                                                 std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto child = common::Child::spawn(co_await asio::this_coro::executor, transport);
  if (!child) {
    const auto& error = child.error();
    co_return common::fail("Cannot start guest transport: " +
                           (error.os_error() ? error.os_error().message() : error.message()));
  }
  if (!child->stdin_pipe().is_open()) co_return common::fail("Missing guest input");
  if (!child->stdout_pipe().is_open()) co_return common::fail("Missing guest output");
  if (!child->stderr_pipe().is_open()) co_return common::fail("Missing guest diagnostics");

  // Standard input stays open while the call runs: the guest program takes its end as the
  // signal that the host has given up.
  const auto line = api::encode(request) + "\n";
  auto [write_error, written] = co_await asio::async_write(child->stdin_pipe(), asio::buffer(line),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return common::fail(write_error.message());

  api::BufferedReader<stream_descriptor> output(std::move(child->stdout_pipe()));
  TransportDiagnostics diagnostics;
  auto relay = [&]() -> asio::awaitable<common::Result<json>> {
    // Both branches have finished when this completes, so a chunk of standard error that was
    // read as the event stream ended has been collected too.
    auto outcome = co_await (relay_events(output, events) ||
                             collect_diagnostics(child->stderr_pipe(), diagnostics));
    // The alternatives are the relay's two outcomes, then the collector's.
    if (auto* ended = std::get_if<1>(&outcome)) {
      diagnostics.drain(child->stderr_pipe());
      co_return common::fail("Guest transport ended: " + ended->error + ". " +
                             common::utf8_lossy(diagnostics.text));
    }
    co_return std::move(outcome.index() == 0 ? std::get<0>(outcome) : std::get<2>(outcome));
  };

  common::Result<json> outcome;
  if (api::runs_without_limit(request)) {
    outcome = co_await relay();
  } else {
    auto finished = co_await common::with_deadline(relay(), limit);
    if (!finished)
      co_return common::fail("Guest operation timed out; inspect state before retrying");
    outcome = std::move(*finished);
  }
  boost::system::error_code ignored;
  child->stdin_pipe().close(ignored);
  child->kill();
  co_return outcome;
}

}  // namespace tarnel::daemon
