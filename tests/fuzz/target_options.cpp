// Any JSON document as a guest method's target options or network parameters: decoded or
// refused with a message, never thrown out of the decoder.
#include <cstdint>

#include "guest-agent/rpc/params.hpp"
#include "nlohmann/json.hpp"
#include "tests/fuzz/check.hpp"

using tarnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto params = nlohmann::json::parse(data, data + size, nullptr, false);
  if (params.is_discarded()) return 0;
  if (auto options = tarnel::agent::decode_target_options(params)) {
    check(!options->timeout || (*options->timeout >= 0 && *options->timeout <= 300));
  } else {
    check(!options.error().message().empty());
  }
  if (auto network = tarnel::agent::decode_network_params(params); !network) {
    check(!network.error().message().empty());
  }
  return 0;
}
