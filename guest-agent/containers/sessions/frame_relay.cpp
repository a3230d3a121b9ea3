/*
 * Relays a session client's socket to a hub subscriber by racing three coroutines: one sends hub
 * output and then the exit frame, one reads newline-terminated client frames and applies them, and
 * one is the writer's periodic check. Whichever ends first cancels the others, so an exit, a
 * close, a departed client, a bad frame or a failed write each end the relay. All writes go
 * through the one RelayWriter.
 */
#include "guest-agent/containers/sessions/frame_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.hpp"
#include "guest-agent/containers/sessions/relay_writer.hpp"
#include "guest-agent/containers/sessions/session_frame.hpp"

namespace tarnel::agent::sessions {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using common::Result;

asio::awaitable<void> send_output(SessionHub::Subscriber& subscriber, RelayWriter& writer) {
  for (;;) {
    const HubEvent event = co_await subscriber.next();
    if (event.kind == HubEvent::Kind::exit) {
      co_await writer.write_final(exit_frame(event.exit_code));
      co_return;
    }
    // A failed write ends this loop, and with it the relay.
    if (!co_await writer.write(output_frame(event.stream, event.bytes))) co_return;
  }
}

// Applies one client frame; false when the relay ends with it.
asio::awaitable<bool> apply(const ClientFrame& frame, SessionHub::Subscriber& subscriber,
                            RelayWriter& writer) {
  // Default-constructed as success, so eof and input that passes check_input keep the relay going;
  // only a failed check or resize sends an error frame.
  Result<void> applied;
  switch (frame.type) {
    case ClientFrame::Type::close:
      co_return false;
    case ClientFrame::Type::stdin_data:
      applied = SessionHub::check_input(frame.data);
      // Input for a subscriber that does not hold input is checked and then dropped.
      if (applied && subscriber.holds_input()) {
        // Input that the process no longer takes (it is ending) is not the session's failure.
        if (auto written = co_await subscriber.write_input(frame.data); !written) {
          common::log::debug("tarnel_agent", "session input not delivered",
                             {{"error", written.error().message()}});
        }
      }
      break;
    case ClientFrame::Type::eof:
      if (subscriber.holds_input()) (void)co_await subscriber.close_input();
      break;
    case ClientFrame::Type::resize:
      applied = co_await subscriber.resize(frame.width, frame.height);
      break;
  }
  if (applied) co_return true;
  co_await writer.write_final(error_frame(applied.error().message()));
  co_return false;
}

asio::awaitable<void> take_input(asio::local::stream_protocol::socket& socket, std::string buffer,
                                 SessionHub::Subscriber& subscriber, RelayWriter& writer) {
  std::size_t scanned = 0;
  for (;;) {
    // The search starts at scanned, so bytes already known to hold no newline are not searched
    // again.
    const auto newline = buffer.find('\n', scanned);
    if (newline == std::string::npos) {
      // A line with no newline within max_client_line_bytes is refused, so the buffer never grows
      // past that size.
      if (buffer.size() >= max_client_line_bytes) {
        co_await writer.write_final(error_frame("Session frame exceeds 64 KiB"));
        co_return;
      }
      scanned = buffer.size();
      // The buffer is grown to the limit for the read, then cut back to what arrived; for example,
      // with 100 bytes held and a limit of 65,536, at most 65,436 more are read.
      const std::size_t room = max_client_line_bytes - buffer.size();
      buffer.resize(buffer.size() + room);
      auto [error, read] = co_await socket.async_read_some(
          asio::buffer(buffer.data() + scanned, room), asio::as_tuple(asio::use_awaitable));
      buffer.resize(scanned + read);
      // The client went away: it is a detach, the process goes on.
      if (error) co_return;
      continue;
    }
    auto frame = decode_client_frame(std::string_view(buffer).substr(0, newline));
    // The line and its newline are dropped; bytes after it stay for the next pass.
    buffer.erase(0, newline + 1);
    scanned = 0;
    if (!frame) {
      co_await writer.write_final(error_frame(frame.error().message()));
      co_return;
    }
    if (!co_await apply(*frame, subscriber, writer)) co_return;
  }
}

}  // namespace

asio::awaitable<void> relay_frames(asio::local::stream_protocol::socket& socket,
                                   std::string received, SessionHub::Subscriber& subscriber) {
  RelayWriter writer(socket);
  co_await (send_output(subscriber, writer) ||
            take_input(socket, std::move(received), subscriber, writer) ||
            writer.check_periodically());
}

}  // namespace tarnel::agent::sessions
