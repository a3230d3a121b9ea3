#pragma once

#include <cstddef>
#include <string_view>

namespace tarnel::cli {

// Well-formed UTF-8: no stray continuation bytes, overlong forms, surrogates or values past
// U+10FFFF.
bool is_valid_utf8(std::string_view text);

// The number of Unicode scalar values in well-formed UTF-8 text.
std::size_t scalar_count(std::string_view text);

}  // namespace tarnel::cli
