#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::common {

// A listening Unix socket at `directory`/`name`, mode 0600. A socket left there by an earlier
// run is replaced; any other kind of file (a symbolic link included) is refused with
// "refusing to replace a non-socket at <name>", since it is not ours to remove.
Result<boost::asio::local::stream_protocol::acceptor> listen_on_socket_file(
    const boost::asio::any_io_executor& executor, const std::filesystem::path& directory,
    std::string_view name);

}  // namespace tarnel::common
