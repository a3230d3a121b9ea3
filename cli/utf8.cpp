/*
 * Checks and measures UTF-8 text. Validation decodes each sequence from its lead byte so it can
 * refuse overlong forms, surrogates and values past U+10FFFF. Counting assumes the text is already
 * valid.
 */
#include "cli/utf8.hpp"

#include <algorithm>
#include <cstdint>

namespace tarnel::cli {

bool is_valid_utf8(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<std::uint8_t>(text[at]);
    std::size_t length = 0;
    std::uint32_t value = 0;
    std::uint32_t min = 0;
    if (lead < 0x80) {
      ++at;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      // min is the smallest value that needs this length. For example, C0 80 decodes to 0, which
      // is below 0x80, so it is an overlong form and is refused.
      length = 2, value = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (at + length > text.size()) return false;
    for (std::size_t i = 1; i < length; ++i) {
      const auto next = static_cast<std::uint8_t>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    at += length;
  }
  return true;
}

std::size_t scalar_count(std::string_view text) {
  // Every scalar value has exactly one byte that is not a continuation byte.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<std::uint8_t>(c) & 0xC0) != 0x80; }));
}

}  // namespace tarnel::cli
