// Any argument of --publish and --volume (tarnel refuses command lines that are not UTF-8
// before parsing them): parsed into a request member that can be sent (its JSON text exists),
// or refused with a message.
#include <cstdint>
#include <string_view>

#include "cli/value_checks.hpp"
#include "common/utf8.hpp"
#include "tests/fuzz/check.hpp"

using tarnel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!tarnel::common::is_valid_utf8(text)) return 0;
  for (auto parse : {tarnel::cli::parse_publish, tarnel::cli::parse_volume}) {
    if (auto parsed = parse(text)) {
      check(!parsed->dump().empty());
    } else {
      check(!parsed.error().message().empty());
    }
  }
  return 0;
}
