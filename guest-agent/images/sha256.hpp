#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tarnel::agent::images {

// A SHA-256 digest computed over data that arrives in pieces.
class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  ~Sha256();

  void update(std::string_view data);
  // "sha256:<64 lower-case hex digits>"; the object is spent afterwards.
  std::string digest();

  static std::string of(std::string_view data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarnel::agent::images
