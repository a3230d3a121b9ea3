/*
 * Reads the status code from a response head's first line. The line must be valid UTF-8 and have
 * at least two words, and its second word must be a decimal number that fits 16 bits.
 */
#include "daemon/relay/response_status.hpp"

#include <charconv>

#include "common/utf8.hpp"
#include "daemon/relay/text_words.hpp"

namespace tarnel::daemon::relay {

namespace {

// A decimal number that fits 16 bits, with an optional leading "+".
bool parse_status(std::string_view text, std::uint16_t& status) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // After one "+" is removed, a second sign is refused: "++200" and "+-1" fail, while "+200" gives
  // 200.
  if (text.empty() || text.front() == '+' || text.front() == '-') return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), status);
  // The whole word must be used: "200x" fails, and so does "70000", which overflows 16 bits.
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

common::Result<std::uint16_t> response_status(std::string_view head) {
  // The line ends at the first line feed, and a head without one is read whole.
  const auto line = head.substr(0, head.find('\n'));
  if (!common::is_valid_utf8(line)) return common::fail("Invalid Docker response status");
  const auto words = split_white_space(line);
  if (words.size() < 2) return common::fail("Missing Docker response status");
  std::uint16_t status = 0;
  if (!parse_status(words[1], status)) return common::fail("Invalid Docker response status");
  return status;
}

}  // namespace tarnel::daemon::relay
