/*
 * Fills a buffer from getrandom and renders each byte as two lowercase hex digits, high nibble
 * first, so 0x3f becomes "3f".
 */
#include "guest-agent/stores/random_hex.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

namespace tarnel::agent {

common::Result<std::string> random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t filled = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop retries
  // until the buffer is full.
  while (filled < raw.size()) {
    ssize_t got = ::getrandom(raw.data() + filled, raw.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::Error::last_os_error("reading random bytes"));
    }
    filled += static_cast<std::size_t>(got);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (unsigned char byte : raw) {
    text.push_back(digits[byte >> 4]);
    text.push_back(digits[byte & 0x0f]);
  }
  return text;
}

}  // namespace tarnel::agent
