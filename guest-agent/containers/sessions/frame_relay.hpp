#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "guest-agent/containers/sessions/session_hub.hpp"

namespace tarnel::agent::sessions {

// Serves a hub to a session client in session frames: output as "stdout"/"stderr" frames,
// ending with the "exit" frame; the client's frames as input (when the subscriber holds it),
// the end of input and resizes. Ends after the exit frame, when the client closes the session
// or goes away, when a write fails, or with an "error" frame for a frame it cannot take.
// `received` holds client bytes that were read with the request.
boost::asio::awaitable<void> relay_frames(boost::asio::local::stream_protocol::socket& socket,
                                          std::string received, SessionHub::Subscriber& subscriber);

}  // namespace tarnel::agent::sessions
