#include "guest-agent/containers/sessions/detach_keys.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

namespace tarnel::agent::sessions {

namespace {

// The byte of one key: a single character as it is, "ctrl-X" as the terminal sends it.
std::optional<char> key_byte(std::string key) {
  if (key.size() == 1) return key[0];
  std::transform(key.begin(), key.end(), key.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (key.size() != 6 || !key.starts_with("ctrl-")) return std::nullopt;
  const char named = key[5];
  if (named >= 'a' && named <= 'z') return static_cast<char>(named - 'a' + 1);
  constexpr std::string_view beyond_letters = "@[\\]^_";  // 0, then 27 to 31
  const auto at = beyond_letters.find(named);
  if (at == std::string_view::npos) return std::nullopt;
  return static_cast<char>(at == 0 ? 0 : 26 + at);
}

}  // namespace

common::Result<std::string> parse_detach_keys(std::string_view spelling) {
  if (spelling.empty()) spelling = default_detach_keys;
  std::string sequence;
  std::size_t at = 0;
  for (;;) {
    const auto comma = spelling.find(',', at);
    const auto key = spelling.substr(at, comma == std::string_view::npos ? comma : comma - at);
    const auto byte = key_byte(std::string(key));
    if (!byte) return common::fail("Invalid detach keys (" + std::string(spelling) + ") provided");
    sequence.push_back(*byte);
    if (comma == std::string_view::npos) return sequence;
    at = comma + 1;
  }
}

DetachWatch::Seen DetachWatch::feed(std::string_view bytes) {
  Seen seen;
  for (const char byte : bytes) {
    if (byte != sequence_[matched_] && matched_ > 0) {
      // What was held back was input after all; the byte may begin the sequence anew.
      seen.input.append(sequence_, 0, matched_);
      matched_ = 0;
    }
    if (byte == sequence_[matched_]) {
      if (++matched_ == sequence_.size()) {
        seen.detached = true;
        return seen;
      }
      continue;
    }
    seen.input.push_back(byte);
  }
  return seen;
}

}  // namespace tarnel::agent::sessions
