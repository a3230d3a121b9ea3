#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::common {

// Standard base64 (RFC 4648 alphabet) with '=' padding.
std::string encode_base64(std::string_view bytes);

// Whether `text` holds only characters of the base64 alphabet and its padding.
bool is_base64_text(std::string_view text);

// Standard base64 with the canonical '=' padding; anything else is refused with a message that
// says what and where ("Invalid symbol 42, offset 3.").
Result<std::string> decode_base64(std::string_view text);

}  // namespace tarnel::common
