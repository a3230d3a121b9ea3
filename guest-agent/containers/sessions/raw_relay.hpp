#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "guest-agent/containers/sessions/session_hub.hpp"

namespace tarnel::agent::sessions {

// The 8-byte header of Docker's multiplexed stream before `length` bytes of `stream`: the
// stream number, three zero bytes, the length as a 32-bit big-endian number.
std::string multiplexed_header(StdStream stream, std::uint32_t length);

// Serves a hub to a Docker client on a hijacked connection: with a terminal the output bytes as
// they come, without one each chunk behind its multiplexed header; the client's bytes as input
// when the subscriber holds it. When the client ends its input the process's input is ended too
// if `close_input_at_end` (a container whose input is for one attach only, or an exec) and there
// is no terminal. Ends when the process has exited and its output is written, when a write
// fails, when the connection breaks, or when a terminal's client types `detach_sequence`.
// `received` holds client bytes that were read with the request.
boost::asio::awaitable<void> relay_raw(boost::asio::local::stream_protocol::socket& socket,
                                       std::string received, SessionHub::Subscriber& subscriber,
                                       bool tty, bool close_input_at_end,
                                       std::optional<std::string> detach_sequence);

}  // namespace tarnel::agent::sessions
