/*
 * Keeps a connection's pending telemetry bytes and picks the newest complete line from them.
 */
#include "virtualization/telemetry_buffer.hpp"

#include <cstring>

namespace tarnel::vz {

LineScan scan_telemetry(std::string_view pending, char* out, std::size_t out_size) {
  LineScan scan;
  for (;;) {
    std::string_view rest = pending.substr(scan.consumed);
    std::size_t n = rest.find('\n');
    if (n == std::string_view::npos) {
      // Only the unterminated tail counts against the limit.
      if (rest.size() >= telemetry_line_limit) {
        scan.consumed = pending.size();
        scan.drop_connection = true;
      }
      return scan;
    }
    // Empty lines, and lines that do not fit with a byte to spare, are consumed without being
    // copied. For example, "a\nbb\nc" copies "bb", consumes 5 bytes and keeps "c".
    if (n >= 1 && n < out_size) {
      std::memcpy(out, rest.data(), n);
      scan.length = n;
    }
    scan.consumed += n + 1;
  }
}

TelemetryBuffer::Taken TelemetryBuffer::take(std::string_view received, char* out,
                                             std::size_t out_size) {
  pending_.append(received);
  LineScan scan = scan_telemetry(pending_, out, out_size);
  pending_.erase(0, scan.consumed);
  return {scan.length, scan.drop_connection};
}

}  // namespace tarnel::vz
