#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "common/error.hpp"

namespace tarnel::daemon::relay {

// Completes once the client has closed its connection entirely; a client that only ended its
// sending direction is still there. Fails only when the socket cannot be watched.
boost::asio::awaitable<common::Result<void>> client_hangs_up(
    boost::asio::local::stream_protocol::socket& client);

}  // namespace tarnel::daemon::relay
