#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/descriptor_base.hpp>

#include "common/error.hpp"

namespace tarnel::daemon::relay {

// Completes once the client has closed its connection entirely; a client that only ended its
// sending direction is still there. Fails only when the socket cannot be watched.
boost::asio::awaitable<common::Result<void>> client_hangs_up(
    boost::asio::local::stream_protocol::socket& client);

// What the watch waits for between its looks at the socket, per platform: as few wake-ups as
// the platform's readiness interface allows while data keeps arriving, and still the hang-up.
extern const boost::asio::posix::descriptor_base::wait_type hangup_wait;

}  // namespace tarnel::daemon::relay
