#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

namespace tarnel::agent {

// Completes when the client closes or resets the connection while its request runs. Once the
// client has sent more bytes (a pipelined request) nothing more can be learnt, and it waits
// until cancelled.
boost::asio::awaitable<void> client_gone(boost::asio::local::stream_protocol::socket& socket);

}  // namespace tarnel::agent
