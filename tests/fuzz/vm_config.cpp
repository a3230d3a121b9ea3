// Any text as a VM's config.json: read or refused, and what is read writes back to a text that
// reads the same.
#include "daemon/store/vm_config.hpp"

#include <cstdint>
#include <string_view>

#include "tests/fuzz/check.hpp"

using tarnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tarnel::daemon::parse_vm_config(text);
  if (!config) return 0;
  auto again = tarnel::daemon::parse_vm_config(tarnel::daemon::serialize_vm_config(*config));
  check(again && *again == *config);
  return 0;
}
