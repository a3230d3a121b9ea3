/*
 * Keeps an OpenSSL digest context in a heap-held State so a Sha256 can be moved. The constructor
 * prepares it for SHA-256, update feeds it bytes, and digest finalises it and writes the result as
 * prefixed lower-case hex. Sha256::of and sha256_hex are one-shot helpers built on that sequence.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <new>

namespace tarnel::common {
namespace {

constexpr std::string_view algorithm_prefix = "sha256:";

}  // namespace

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  // Only allocation can fail here; there is nothing sensible to carry on with.
  if (state_->context == nullptr ||
      EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
    throw std::bad_alloc();
  }
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(state_->context, data.data(), data.size());
}

std::string Sha256::digest() {
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, bytes, &length);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text(algorithm_prefix);
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte gives two digits, high nibble first: 0x3f becomes '3' then 'f', so SHA-256's 32
    // bytes give 64 digits.
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 0xF];
  }
  return text;
}

std::string Sha256::of(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.digest();
}

std::string sha256_hex(std::string_view bytes, std::size_t hex_digits) {
  auto hex = Sha256::of(bytes).substr(algorithm_prefix.size());
  // A request above 64 is clamped to the full digest, and 0 gives an empty string.
  hex.resize(std::min(hex_digits, hex.size()));
  return hex;
}

}  // namespace tarnel::common
