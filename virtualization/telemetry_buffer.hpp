#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnel::vz {

// A line this long without its line feed is never accepted: the connection is dropped and the
// guest's sender reconnects.
inline constexpr std::size_t telemetry_line_limit = 8192;

// One pass over the telemetry bytes received and not consumed yet. The daemon polls for the
// newest sample only, so older complete lines are consumed unseen.
struct LineScan {
  std::size_t consumed = 0;      // bytes to remove from the front of the pending bytes
  std::size_t length = 0;        // of the newest complete non-empty line copied to `out`, or 0
  bool drop_connection = false;  // no line feed within the limit; `consumed` covers everything
};

// Copies the newest complete line that fits in `out_size` (with room to spare, as the caller's
// buffer is a C buffer) to `out`. Backends that keep the pending bytes in their platform's own
// buffer call this directly.
LineScan scan_telemetry(std::string_view pending, char* out, std::size_t out_size);

// The pending bytes of one telemetry connection, for backends that keep them in C++.
class TelemetryBuffer {
 public:
  static constexpr std::size_t limit = telemetry_line_limit;

  struct Taken {
    std::size_t length = 0;        // as LineScan::length
    bool drop_connection = false;  // the buffer reached `limit` without a line feed
  };

  // Appends `received`, then consumes every complete line. When the connection must be
  // dropped the buffer is already empty.
  Taken take(std::string_view received, char* out, std::size_t out_size);

  void clear() { pending_.clear(); }

 private:
  std::string pending_;
};

}  // namespace tarnel::vz
