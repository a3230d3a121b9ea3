#pragma once

#include <string_view>

namespace tarnel::agent {

// The two output streams of a container process. The values are the stream numbers of Docker's
// multiplexed stream format.
enum class StdStream : unsigned char { out = 1, err = 2 };

// "stdout" or "stderr", as log records and session frames name them.
constexpr std::string_view stream_name(StdStream stream) {
  return stream == StdStream::out ? "stdout" : "stderr";
}

}  // namespace tarnel::agent
