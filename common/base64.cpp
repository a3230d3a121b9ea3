#include "common/base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

namespace tarnel::common {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of every character, -1 for those outside the alphabet: one look-up per symbol
// of a session's output stream instead of a chain of range tests.
constexpr std::array<std::int8_t, 256> symbol_values = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    values[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

int base64_value(char c) { return symbol_values[static_cast<unsigned char>(c)]; }

std::string invalid_symbol(char c, std::size_t offset) {
  return "Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
         std::to_string(offset) + ".";
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  std::string text;
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto byte = [&](std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at]));
  };
  // Whole groups go straight into place: appending a character at a time checks the capacity
  // for every one of them.
  text.resize(bytes.size() / 3 * 4);
  char* out = text.data();
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    *out++ = alphabet[group >> 18];
    *out++ = alphabet[(group >> 12) & 0x3F];
    *out++ = alphabet[(group >> 6) & 0x3F];
    *out++ = alphabet[group & 0x3F];
  }
  const std::size_t left = bytes.size() - i;
  if (left > 0) {
    const std::uint32_t group = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    text += alphabet[group >> 18];
    text += alphabet[(group >> 12) & 0x3F];
    text += left == 2 ? alphabet[(group >> 6) & 0x3F] : '=';
    text += '=';
  }
  return text;
}

bool is_base64_text(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c == '=' || base64_value(c) >= 0; });
}

Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::size_t symbols = text.size() - padding;
  // Whole groups go straight into place, as in encoding; the padded group, if any, follows
  // symbol by symbol.
  std::string bytes(symbols / 4 * 3, '\0');
  char* out = bytes.data();
  std::size_t i = 0;
  for (; i + 4 <= symbols; i += 4) {
    const int values[4] = {base64_value(text[i]), base64_value(text[i + 1]),
                           base64_value(text[i + 2]), base64_value(text[i + 3])};
    // A group with a symbol outside the alphabet is left to the loop below, which names it.
    if ((values[0] | values[1] | values[2] | values[3]) < 0) break;
    const auto group =
        static_cast<std::uint32_t>(values[0] << 18 | values[1] << 12 | values[2] << 6 | values[3]);
    *out++ = static_cast<char>(group >> 16);
    *out++ = static_cast<char>(group >> 8);
    *out++ = static_cast<char>(group);
  }
  std::uint32_t accumulator = 0;
  for (; i < symbols; ++i) {
    const int value = base64_value(text[i]);
    if (value < 0) {
      return text[i] == '=' ? fail("Invalid padding") : fail(invalid_symbol(text[i], i));
    }
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
  }
  if (padding > 0) {
    // The last group holds 4 - padding symbols; the bits beyond the last byte must be zero.
    std::size_t last = text.size() - padding - 1;
    std::uint32_t unused_mask = padding == 1 ? 0x3 : 0xf;
    if ((accumulator & unused_mask) != 0) {
      return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) +
                  ", offset " + std::to_string(last) + ".");
    }
    if (padding == 1) {
      bytes.push_back(static_cast<char>(accumulator >> 10));
      bytes.push_back(static_cast<char>(accumulator >> 2));
    } else {
      bytes.push_back(static_cast<char>(accumulator >> 4));
    }
  }
  return bytes;
}

}  // namespace tarnel::common
