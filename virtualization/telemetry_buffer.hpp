#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnel::vz {

// The bytes of the guest's telemetry connection that have not been consumed yet. The daemon
// polls for the newest sample only, so older complete lines in the same read are dropped.
class TelemetryBuffer {
 public:
  // A line this long without its line feed is never accepted: the connection is dropped and
  // the guest's sender reconnects.
  static constexpr std::size_t limit = 8192;

  struct Taken {
    std::size_t length = 0;        // of the newest complete non-empty line copied to `out`, or 0
    bool drop_connection = false;  // the buffer reached `limit` without a line feed
  };

  // Appends `received`, then consumes every complete line; the newest one that fits in
  // `out_size` (with room to spare, as the caller's buffer is a C buffer) is copied to `out`.
  // When the connection must be dropped the buffer is already empty.
  Taken take(std::string_view received, char* out, std::size_t out_size);

  void clear() { pending_.clear(); }

 private:
  std::string pending_;
};

}  // namespace tarnel::vz
