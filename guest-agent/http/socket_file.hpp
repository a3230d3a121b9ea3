#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>

#include "common/error.hpp"

namespace tarnel::agent {

// Makes room for the agent's socket: creates its directory (0755, with parents) and removes a
// socket left by an earlier run. Anything else at the path is refused ("refusing to remove
// non-socket"), never deleted.
common::Result<void> prepare_socket_path(const std::filesystem::path& path);

// Listens on a Unix socket at `path` that only root may connect to (mode 0600).
common::Result<boost::asio::local::stream_protocol::acceptor> listen_private(
    const boost::asio::any_io_executor& executor, const std::filesystem::path& path);

}  // namespace tarnel::agent
