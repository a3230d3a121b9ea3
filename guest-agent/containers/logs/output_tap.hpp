#pragma once

#include <boost/asio/awaitable.hpp>
#include <string_view>

#include "guest-agent/containers/logs/std_stream.hpp"

namespace tarnel::agent {

// Takes a copy of a process's output as it is read, before it goes to the log (the session hub
// of a container's main process). The copy may make the reader wait: output is not dropped.
class OutputTap {
 public:
  virtual ~OutputTap() = default;
  virtual boost::asio::awaitable<void> publish(StdStream stream, std::string_view bytes) = 0;
};

}  // namespace tarnel::agent
