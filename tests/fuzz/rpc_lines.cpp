// Any line as a request and as an event: a decoded one encodes to a line that decodes to the
// same encoding again, and nothing else but a refusal comes out.
#include <cstdint>
#include <string_view>

#include "api/rpc.hpp"
#include "tests/fuzz/check.hpp"

using tarnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto request = tarnel::api::decode_request(line)) {
    const std::string encoded = tarnel::api::encode(*request);
    auto again = tarnel::api::decode_request(encoded);
    check(again && tarnel::api::encode(*again) == encoded);
  }
  if (auto event = tarnel::api::decode_event(line)) {
    const std::string encoded = tarnel::api::encode(*event);
    auto again = tarnel::api::decode_event(encoded);
    check(again && tarnel::api::encode(*again) == encoded);
  }
  return 0;
}
