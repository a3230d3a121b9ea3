#include "daemon/store/public_key.hpp"

#include <array>
#include <cstdint>
#include <vector>

namespace tarnel::daemon {
namespace {

using common::fail;
using common::Result;

constexpr std::string_view kKeyType = "ssh-ed25519";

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

// Standard base64 (RFC 4648) with the canonical '=' padding; anything else is refused.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::vector<std::uint8_t> bytes;
  std::uint32_t accumulator = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    int value = base64_value(text[i]);
    if (value < 0) {
      if (text[i] == '=') return fail("Invalid padding");
      return fail(invalid_symbol(text[i], i));
    }
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    if (i % 4 == 3) {
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> 16));
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> 8));
      bytes.push_back(static_cast<std::uint8_t>(accumulator));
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
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> 10));
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> 2));
    } else {
      bytes.push_back(static_cast<std::uint8_t>(accumulator >> 4));
    }
  }
  return bytes;
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    while (start < text.size() && is_space(text[start])) ++start;
    std::size_t end = start;
    while (end < text.size() && !is_space(text[end])) ++end;
    if (end > start) fields.push_back(text.substr(start, end - start));
    start = end;
  }
  return fields;
}

// The wire form of an Ed25519 key: string "ssh-ed25519", then a 32-byte string.
bool is_ed25519_blob(const std::vector<std::uint8_t>& blob) {
  constexpr std::array<std::uint8_t, 4> type_length = {0, 0, 0, 11};
  constexpr std::array<std::uint8_t, 4> key_length = {0, 0, 0, 32};
  return blob.size() == 51 && std::equal(type_length.begin(), type_length.end(), blob.begin()) &&
         std::equal(kKeyType.begin(), kKeyType.end(), blob.begin() + 4) &&
         std::equal(key_length.begin(), key_length.end(), blob.begin() + 15);
}

}  // namespace

Result<std::string> normalize_public_key(std::string_view text) {
  text = trim(text);
  if (text.find_first_of("\r\n") != std::string_view::npos)
    return fail("provide one SSH public key");
  auto fields = split_fields(text);
  if (fields.size() < 2 || fields[0] != kKeyType) {
    return fail("provide an OpenSSH ssh-ed25519 public key");
  }
  auto blob = decode_base64(fields[1]);
  if (!blob) return std::unexpected(blob.error());
  if (!is_ed25519_blob(*blob)) return fail("invalid Ed25519 SSH public key");
  return std::string(kKeyType) + " " + std::string(fields[1]);
}

}  // namespace tarnel::daemon
