#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "guest-agent/containers/logs/log_file.hpp"
#include "guest-agent/containers/logs/output_tap.hpp"
#include "guest-agent/containers/logs/std_stream.hpp"

namespace tarnel::agent::logs {

// Drains one output stream of a container's process (a pipe or a FIFO) into its log until the
// stream ends or the caller is cancelled; with a tap, each piece read is handed to it first.
// The stream is always drained, so that the process never blocks on its output: when the log
// cannot be written (a full disk), the records are lost from the file, the failure is logged
// once per run of failures, and writing goes on as soon as it works again.
boost::asio::awaitable<void> copy_to_log(boost::asio::posix::stream_descriptor& source,
                                         StdStream stream, LogFile& log, OutputTap* tap = nullptr);

}  // namespace tarnel::agent::logs
