#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>

#include "common/error.hpp"
#include "daemon/relay/byte_copy.hpp"

namespace tarnel::daemon::relay {

// The most an HTTP head may take, its final empty line included.
inline constexpr std::size_t max_head_bytes = 65536;

// A client's head whose lines end in a bare line feed: it would never be taken as complete.
inline constexpr const char* bare_line_feed =
    "Invalid Docker HTTP request: lines must end with CR LF";

// Reads an HTTP head from a client or a transport. `buffer` holds what was read before and not
// used yet; on success the head is taken out of it and the bytes that came after the head stay
// in it. A client's head is refused as soon as a line of it ends without a carriage return.
boost::asio::awaitable<common::Result<std::string>> read_head(ClientSocket& stream,
                                                              std::string& buffer);
boost::asio::awaitable<common::Result<std::string>> read_head(Pipe& stream, std::string& buffer);

}  // namespace tarnel::daemon::relay
