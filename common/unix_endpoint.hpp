#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <system_error>

#include "common/error.hpp"

namespace tarnel::common {

// A Unix socket address for `path`; a path too long for the address is an error value
// (ENAMETOOLONG) rather than an exception.
Result<boost::asio::local::stream_protocol::endpoint> unix_endpoint(
    const std::filesystem::path& path);

// The address a daemon of ours listens on. Listening paths are held to the 104 bytes that macOS
// allows, so that a VM root that works here works on every host.
Result<boost::asio::local::stream_protocol::endpoint> listening_endpoint(
    const std::filesystem::path& path);

}  // namespace tarnel::common
