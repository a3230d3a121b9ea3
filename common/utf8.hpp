#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnel::common {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, putting U+FFFD in place of each invalid sequence.
std::string utf8_lossy(std::string_view bytes);

// The number of Unicode scalar values in well-formed UTF-8 text.
std::size_t scalar_count(std::string_view text);

// Whether well-formed UTF-8 text holds a character of Unicode's White_Space property.
bool contains_white_space(std::string_view text);

}  // namespace tarnel::common
