/*
 * Helpers for reading a Docker API request: accessors over the parsed head and the decoded query,
 * removal of the `/vX.Y` prefix, percent decoding, query splitting and boolean flag parsing.
 * `parse_query` and `query_values` both go through `for_each_pair`, so they split and decode a
 * query the same way. The flag helpers rely on an absent query key reading as an empty string,
 * which counts as neither true nor false.
 */
#include "guest-agent/docker/docker_request.hpp"

#include <cctype>
#include <optional>

namespace tarnel::agent::docker {
namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::string lower_case(std::string_view value) {
  std::string lower;
  for (const char c : value)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return lower;
}

}  // namespace

std::string_view DockerRequest::method() const { return head.get().method_string(); }

std::string_view DockerRequest::header(std::string_view name) const {
  const auto& fields = head.get();
  const auto found = fields.find(name);
  // A missing header and a header with an empty value both return an empty view.
  return found == fields.end() ? std::string_view() : std::string_view(found->value());
}

std::string_view DockerRequest::query_value(std::string_view key) const {
  const auto found = query.find(key);
  return found == query.end() ? std::string_view() : std::string_view(found->second);
}

bool DockerRequest::query_flag(std::string_view key) const {
  // An absent key reads as empty, so the flag is false.
  return is_true_flag(query_value(key));
}

std::string_view without_api_version(std::string_view path) {
  // A path such as "/version" starts with "/v" but fails the digit check and is returned
  // unchanged.
  if (!path.starts_with("/v")) return path;
  std::size_t position = 2;
  auto skip_digits = [&] {
    const std::size_t start = position;
    while (position < path.size() && std::isdigit(static_cast<unsigned char>(path[position]))) {
      ++position;
    }
    return position > start;
  };
  // A dot must follow the major digits, so "/v1/containers" is returned as it is.
  if (!skip_digits() || position == path.size() || path[position] != '.') return path;
  ++position;
  if (!skip_digits()) return path;
  const std::string_view rest = path.substr(position);
  // "/v1.47" leaves nothing after the version and becomes "/".
  return rest.empty() ? "/" : rest;
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string decoded;
  decoded.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      decoded.push_back(' ');
      continue;
    }
    // Needs two characters after the '%', so a trailing "%4" stays literal.
    if (c == '%' && i + 2 < text.size()) {
      const auto high = hex_digit(text[i + 1]);
      const auto low = hex_digit(text[i + 2]);
      if (high && low) {
        // "%2F" gives 2 * 16 + 15 = 47, which is '/'.
        decoded.push_back(static_cast<char>(*high * 16 + *low));
        i += 2;
        continue;
      }
    }
    decoded.push_back(c);
  }
  return decoded;
}

namespace {

// Calls `take(key, value)` for each pair of the query string, decoded, in order.
template <class Take>
void for_each_pair(std::string_view query, Take take) {
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are skipped.
    if (pair.empty()) continue;
    const std::size_t equals = pair.find('=');
    const std::string_view key = pair.substr(0, equals);
    // A pair with no '=', such as "all", yields the key with an empty value.
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    // Both key and value are decoded with '+' read as a space.
    take(percent_decode(key, true), percent_decode(value, true));
  }
}

}  // namespace

std::map<std::string, std::string, std::less<>> parse_query(std::string_view query) {
  std::map<std::string, std::string, std::less<>> pairs;
  for_each_pair(query, [&pairs](std::string key, std::string value) {
    // A repeated key overwrites the earlier value, so "t=a&t=b" keeps "b".
    pairs[std::move(key)] = std::move(value);
  });
  return pairs;
}

std::vector<std::string> query_values(std::string_view query, std::string_view wanted) {
  std::vector<std::string> values;
  for_each_pair(query, [&](const std::string& key, std::string value) {
    if (key == wanted) values.push_back(std::move(value));
  });
  return values;
}

bool is_false_flag(std::string_view value) {
  const std::string lower = lower_case(value);
  // An empty or absent value is not false here, so the flag stays on.
  return lower == "0" || lower == "no" || lower == "false" || lower == "none";
}

// "1" is compared as it is, "TRUE" counts as true, and "yes" does not.
bool is_true_flag(std::string_view value) { return value == "1" || lower_case(value) == "true"; }

}  // namespace tarnel::agent::docker
