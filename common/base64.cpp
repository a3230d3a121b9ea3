#include "common/base64.hpp"

#include <algorithm>
#include <cstdint>

namespace tarnel::common {
namespace {

constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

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
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int value = base64_value(text[i]);
    if (value < 0) {
      if (text[i] == '=') return fail("Invalid padding");
      return fail(invalid_symbol(text[i], i));
    }
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      bytes.push_back(static_cast<char>(accumulator >> 16));
      bytes.push_back(static_cast<char>(accumulator >> 8));
      bytes.push_back(static_cast<char>(accumulator));
      accumulator = 0;
    }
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
