/*
 * Parses a list request's filters JSON into lists of values per known key and tests objects
 * against them; parse must succeed before any or labels is asked.
 */
#include "guest-agent/docker/list_filters.hpp"

#include <algorithm>

namespace tarnel::agent::docker {

using common::fail;
using common::Result;
using nlohmann::json;

Result<ListFilters> ListFilters::parse(std::string_view text,
                                       std::span<const std::string_view> known) {
  ListFilters filters;
  if (text.empty()) return filters;
  // Parsing without exceptions: broken JSON gives a discarded value, which is not an object
  // either.
  const auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return fail("invalid filters JSON");
  for (const auto& [key, given] : parsed.items()) {
    if (std::find(known.begin(), known.end(), key) == known.end()) {
      return fail("unsupported filter \"" + key + "\"");
    }
    // The key is entered even when no value follows, so {"dangling": []} makes any("dangling",
    // ...) false for every object.
    auto& values = filters.values_[key];
    if (given.is_array()) {
      for (const auto& value : given) {
        if (!value.is_string()) return fail("invalid filter values");
        values.push_back(value.get<std::string>());
      }
    } else if (given.is_object()) {
      for (const auto& [value, enabled] : given.items()) {
        if (!enabled.is_boolean()) return fail("invalid filter values");
        // Only values set to true count.
        if (enabled.get<bool>()) values.push_back(value);
      }
    } else {
      return fail("invalid filter values");
    }
  }
  return filters;
}

bool ListFilters::any(std::string_view key,
                      const std::function<bool(const std::string&)>& test) const {
  const auto found = values_.find(key);
  return found == values_.end() || std::any_of(found->second.begin(), found->second.end(), test);
}

bool ListFilters::labels(const json& labels) const {
  const auto found = values_.find("label");
  if (found == values_.end()) return true;
  return std::all_of(
      found->second.begin(), found->second.end(), [&labels](const std::string& want) {
        // "env=prod" wants label env with the text prod; "env" finds no '=' and takes the whole
        // text as the key, needing only its presence.
        const auto equals = want.find('=');
        const auto key = want.substr(0, equals);
        if (!labels.is_object() || !labels.contains(key)) return false;
        if (equals == std::string::npos) return true;
        const auto& value = labels[key];
        return value.is_string() && value.get<std::string>() == want.substr(equals + 1);
      });
}

}  // namespace tarnel::agent::docker
