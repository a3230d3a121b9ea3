/*
 * Validates and normalizes one OpenSSH public key line. The text is trimmed, multi-line input is
 * rejected and the rest is split on whitespace. The first field must be ssh-ed25519, and the
 * second must decode from base64 into a well-formed Ed25519 blob. The result keeps only the type
 * and the base64 text, dropping any comment.
 */
#include "daemon/store/public_key.hpp"

#include <vector>

#include "common/base64.hpp"

namespace tarnel::daemon {
namespace {

using common::fail;
using common::Result;

constexpr std::string_view kKeyType = "ssh-ed25519";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// Runs of whitespace separate fields. For example, "ssh-ed25519  AAAA  me@host" gives three
// fields.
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
bool is_ed25519_blob(std::string_view blob) {
  using namespace std::string_view_literals;
  // 51 bytes is a 4-byte big-endian length of 11, the 11-byte type name, a 4-byte length of 32 and
  // the 32-byte key.
  return blob.size() == 51 && blob.substr(0, 4) == "\0\0\0\x0b"sv &&
         blob.substr(4, kKeyType.size()) == kKeyType && blob.substr(15, 4) == "\0\0\0\x20"sv;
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
  auto blob = common::decode_base64(fields[1]);
  if (!blob) return std::unexpected(blob.error());
  if (!is_ed25519_blob(*blob)) return fail("invalid Ed25519 SSH public key");
  // The base64 text is returned exactly as given, not re-encoded from the decoded blob.
  return std::string(kKeyType) + " " + std::string(fields[1]);
}

}  // namespace tarnel::daemon
