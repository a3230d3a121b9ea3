/*
 * Keeps a transport's standard error up to a byte limit, from async reads or a final non-blocking
 * drain.
 */
#include "daemon/runtime/transport_diagnostics.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>

namespace tarnel::daemon {

void TransportDiagnostics::append(std::string_view piece) {
  // With 8000 bytes held, a 4096-byte piece adds only 192; at the limit it adds nothing.
  text.append(piece.substr(0, limit - std::min(limit, text.size())));
}

void TransportDiagnostics::drain(boost::asio::posix::stream_descriptor& pipe) {
  boost::system::error_code error;
  if (!pipe.is_open() || pipe.non_blocking(true, error)) return;
  std::array<char, chunk> buffer;
  ssize_t n;
  while ((n = ::read(pipe.native_handle(), buffer.data(), buffer.size())) > 0) {
    append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

}  // namespace tarnel::daemon
