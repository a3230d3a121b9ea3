#include "virtualization/telemetry_buffer.hpp"

#include <cstring>

namespace tarnel::vz {

TelemetryBuffer::Taken TelemetryBuffer::take(std::string_view received, char* out,
                                             std::size_t out_size) {
  pending_.append(received);
  Taken taken;
  for (;;) {
    std::size_t n = pending_.find('\n');
    if (n == std::string::npos) {
      if (pending_.size() >= limit) {
        pending_.clear();
        taken.drop_connection = true;
      }
      return taken;
    }
    if (n >= 1 && n < out_size) {
      std::memcpy(out, pending_.data(), n);
      taken.length = n;
    }
    pending_.erase(0, n + 1);
  }
}

}  // namespace tarnel::vz
