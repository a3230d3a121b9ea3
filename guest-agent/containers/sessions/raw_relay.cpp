#include "guest-agent/containers/sessions/raw_relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/wait_forever.hpp"
#include "guest-agent/containers/sessions/detach_keys.hpp"
#include "guest-agent/containers/sessions/relay_writer.hpp"

namespace tarnel::agent::sessions {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> send_output(SessionHub::Subscriber& subscriber, RelayWriter& writer,
                                  bool tty) {
  for (;;) {
    HubEvent event = co_await subscriber.next();
    if (event.kind == HubEvent::Kind::exit) co_return;
    std::string bytes =
        tty ? std::move(event.bytes)
            : multiplexed_header(event.stream, static_cast<std::uint32_t>(event.bytes.size())) +
                  event.bytes;
    if (!co_await writer.write(std::move(bytes))) co_return;
  }
}

asio::awaitable<void> take_input(asio::local::stream_protocol::socket& socket, std::string received,
                                 SessionHub::Subscriber& subscriber, bool tty,
                                 bool close_input_at_end,
                                 std::optional<std::string> detach_sequence) {
  std::optional<DetachWatch> watch;
  if (tty && detach_sequence) watch.emplace(std::move(*detach_sequence));
  std::string buffer = std::move(received);
  for (;;) {
    bool detached = false;
    if (watch) {
      auto seen = watch->feed(buffer);
      buffer = std::move(seen.input);
      detached = seen.detached;
    }
    // Input that the process no longer takes is dropped; the output side tells the end.
    if (!buffer.empty() && subscriber.holds_input()) (void)co_await subscriber.write_input(buffer);
    if (detached) {
      // The session ends here; the process runs on and its input waits for the next client.
      subscriber.release_input();
      co_return;
    }
    buffer.resize(SessionHub::max_chunk_bytes);
    auto [error, read] =
        co_await socket.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    buffer.resize(read);
    if (error == asio::error::eof) break;
    if (error) co_return;
  }
  // Docker clients end their input and still read the output. A terminal's input is not ended by
  // a client that goes: it may be one that detached.
  if (close_input_at_end && !tty && subscriber.holds_input()) {
    (void)co_await subscriber.close_input();
  }
  // A client that detached from a terminal leaves its input to the next one to attach.
  subscriber.release_input();
  co_await common::wait_forever();
}

}  // namespace

std::string multiplexed_header(StdStream stream, std::uint32_t length) {
  return {static_cast<char>(stream),
          '\0',
          '\0',
          '\0',
          static_cast<char>(length >> 24),
          static_cast<char>(length >> 16),
          static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

asio::awaitable<void> relay_raw(asio::local::stream_protocol::socket& socket, std::string received,
                                SessionHub::Subscriber& subscriber, bool tty,
                                bool close_input_at_end,
                                std::optional<std::string> detach_sequence) {
  RelayWriter writer(socket);
  co_await (send_output(subscriber, writer, tty) ||
            take_input(socket, std::move(received), subscriber, tty, close_input_at_end,
                       std::move(detach_sequence)) ||
            writer.check_periodically());
}

}  // namespace tarnel::agent::sessions
