#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

// One direction of a forwarded connection. How the bytes move best differs per platform, each
// in a file of its own; copying through a buffer of ours works everywhere.
namespace tarnel::daemon::ports {

// Moves bytes from `from` to `to` as they come, holding a bounded amount in between. True once
// `from` has ended its data and all of it has been passed on; false when either side failed or
// the copy was cancelled.
boost::asio::awaitable<bool> copy_stream(boost::asio::ip::tcp::socket& from,
                                         boost::asio::ip::tcp::socket& to);

// The same through an 8 KiB buffer in our memory.
boost::asio::awaitable<bool> copy_through_buffer(boost::asio::ip::tcp::socket& from,
                                                 boost::asio::ip::tcp::socket& to);

}  // namespace tarnel::daemon::ports
