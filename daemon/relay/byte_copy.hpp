#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/error.hpp"

// One direction between a client's socket and a transport's pipe. How the bytes move best
// differs per platform, each in a file of its own; copying through a buffer of ours works
// everywhere.
namespace tarnel::daemon::relay {

using ClientSocket = boost::asio::local::stream_protocol::socket;
using Pipe = boost::asio::posix::stream_descriptor;

// Moves bytes from `from` to `to` as they come until `from` ends, holding a bounded amount in
// between. Fails with the system's text when either side fails.
boost::asio::awaitable<common::Result<void>> copy_bytes(Pipe& from, ClientSocket& to);
boost::asio::awaitable<common::Result<void>> copy_bytes(ClientSocket& from, Pipe& to);

// The same through a buffer of 8 KiB in our memory.
boost::asio::awaitable<common::Result<void>> copy_through_buffer(Pipe& from, ClientSocket& to);
boost::asio::awaitable<common::Result<void>> copy_through_buffer(ClientSocket& from, Pipe& to);

}  // namespace tarnel::daemon::relay
