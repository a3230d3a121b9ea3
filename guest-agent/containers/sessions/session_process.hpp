#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cstdint>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/containers/logs/std_stream.hpp"

namespace tarnel::agent::sessions {

// A process that sessions serve: a container's main process or an extra process run in it.
class SessionProcess {
 public:
  virtual ~SessionProcess() = default;

  virtual boost::asio::awaitable<common::Result<void>> write_stdin(std::string_view bytes) = 0;
  // The end of the process's standard input.
  virtual boost::asio::awaitable<common::Result<void>> close_stdin() = 0;
  // Only called for a process with a terminal.
  virtual boost::asio::awaitable<common::Result<void>> resize(std::uint16_t width,
                                                              std::uint16_t height) = 0;
  // Where the process's output is read, or null when it does not come this way: with a
  // terminal all output is `out`; a container's main process hands its output to the hub
  // through its log writer instead.
  virtual boost::asio::posix::stream_descriptor* output(StdStream stream) = 0;
  // The exit status once the process has ended (128 plus the signal for a killed process).
  virtual boost::asio::awaitable<common::Result<int>> wait() = 0;
};

}  // namespace tarnel::agent::sessions
