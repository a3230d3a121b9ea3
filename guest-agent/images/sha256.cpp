/*
 * Computes SHA-256 incrementally through OpenSSL's EVP interface, with OpenSSL types kept out of
 * the header inside State. Construct it, feed pieces with update, then call digest once; `of` does
 * all three for data held whole.
 */
#include "guest-agent/images/sha256.hpp"

#include <openssl/evp.h>

#include <new>

#include "fmt/format.h"

namespace tarnel::agent::images {

struct Sha256::State {
  // State owns the context and frees it when destroyed, so each Sha256 releases its context with
  // its state_.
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
  // Finalising ends the context, which is why digest is single-use; the 32 bytes of SHA-256 become
  // 64 hex digits after the prefix.
  EVP_DigestFinal_ex(state_->context, bytes, &length);
  std::string text = "sha256:";
  for (unsigned int i = 0; i < length; ++i) text += fmt::format("{:02x}", bytes[i]);
  return text;
}

std::string Sha256::of(std::string_view data) {
  Sha256 hash;
  hash.update(data);
  return hash.digest();
}

}  // namespace tarnel::agent::images
