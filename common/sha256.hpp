#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace tarnel::common {

// A SHA-256 digest computed over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view data);
  // "sha256:<64 lower-case hex digits>", the way content addresses are written; the object is
  // spent afterwards.
  std::string digest();

  // The digest of `data` in the form of digest().
  static std::string of(std::string_view data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The first `hex_digits` lower-case hexadecimal digits of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes, std::size_t hex_digits = 64);

}  // namespace tarnel::common
