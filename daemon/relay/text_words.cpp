/*
 * Splits UTF-8 text at Unicode white space by decoding each sequence to its code point and testing
 * it against a fixed set. The words returned are views into the input, so they are valid only
 * while the text is.
 */
#include "daemon/relay/text_words.hpp"

#include <cstdint>

namespace tarnel::daemon::relay {

namespace {

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The length of the UTF-8 sequence that starts with `lead`.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

std::uint32_t code_point(std::string_view sequence) {
  const auto lead = static_cast<unsigned char>(sequence[0]);
  if (sequence.size() == 1) return lead;
  // Keeps the lead byte's payload bits below its length marker: 0x7F>>2 = 0x1F for two bytes, 0x0F
  // for three, 0x07 for four.
  std::uint32_t value = lead & (0x7F >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i)
    value = (value << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3F);
  return value;
}

}  // namespace

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t word_start = 0;
  bool in_word = false;
  for (std::size_t at = 0; at < text.size();) {
    // A truncated final sequence is cut to the bytes left, so reads stay inside the text and the
    // loop always advances.
    const auto length =
        std::min(sequence_length(static_cast<unsigned char>(text[at])), text.size() - at);
    const bool white = is_white_space(code_point(text.substr(at, length)));
    if (white && in_word) words.push_back(text.substr(word_start, at - word_start));
    if (!white && !in_word) word_start = at;
    in_word = !white;
    at += length;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

}  // namespace tarnel::daemon::relay
