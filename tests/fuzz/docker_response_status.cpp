// Response heads of any bytes: a status, or one of the two fixed refusals.
#include <cstdint>
#include <string_view>

#include "daemon/relay/response_status.hpp"
#include "tests/fuzz/check.hpp"

using tarnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto status = tarnel::daemon::relay::response_status(input);
  if (status) {
    // A status comes from digits on the first line.
    check(input.substr(0, input.find('\n')).find_first_of("0123456789") != std::string_view::npos);
    return 0;
  }
  check(status.error().message() == "Invalid Docker response status" ||
        status.error().message() == "Missing Docker response status");
  return 0;
}
