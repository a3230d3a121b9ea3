#pragma once

#include <charconv>
#include <concepts>
#include <optional>
#include <string_view>

namespace tarnel::common {

// An unsigned decimal number that fills the whole text: digits only, with one optional leading
// `+`. Signs, white space, hex prefixes and values past the type's range are refused.
template <std::unsigned_integral T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tarnel::common
