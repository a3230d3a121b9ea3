#include "common/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

namespace tarnel::common {
namespace {

// libcrypto seeds itself from the kernel and only fails when the system has no entropy source
// at all. Identifiers made without randomness would collide, and nothing can be done about it
// from here: stop with the reason.
void fill_random(std::span<unsigned char> bytes) {
  if (bytes.empty()) return;
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1) return;
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  std::fprintf(stderr, "no random bytes available: %s\n", reason);
  std::abort();
}

void append_hex(std::string& text, unsigned char byte) {
  static constexpr char digits[] = "0123456789abcdef";
  text += digits[byte >> 4];
  text += digits[byte & 0x0f];
}

}  // namespace

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  fill_random(raw);
  std::string text;
  text.reserve(bytes * 2);
  for (unsigned char byte : raw) append_hex(text, byte);
  return text;
}

std::string random_uuid() {
  std::array<unsigned char, 16> bytes{};
  fill_random(bytes);
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    append_hex(text, bytes[i]);
  }
  return text;
}

}  // namespace tarnel::common
