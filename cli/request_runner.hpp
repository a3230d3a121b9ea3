#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "common/error.hpp"

namespace tarnel::cli {

// Sends one request to the daemon, passes its output through and renders its result; the
// status is 0, or the command's own for container.exec. Ctrl+C abandons the request: the
// status is then 130 and nothing more is printed.
boost::asio::awaitable<common::Result<int>> run_request_command(Invocation invocation,
                                                                RuntimeRequest request);

}  // namespace tarnel::cli
