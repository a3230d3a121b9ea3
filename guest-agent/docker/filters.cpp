/*
 * Parses the filters query of Docker list and event requests into a list of strings per key, and
 * checks label conditions against a map of labels.
 */
#include "guest-agent/docker/filters.hpp"

#include <algorithm>

#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

using nlohmann::json;

common::Result<Filters> parse_filters(std::string_view text,
                                      const std::set<std::string_view>& allowed) {
  Filters filters;
  if (text.empty()) return filters;
  // Parsing with exceptions turned off marks bad JSON as discarded, so bad input gives an error
  // result instead of throwing.
  const json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return common::fail("invalid filters JSON");
  for (const auto& [key, values] : parsed.items()) {
    if (!allowed.contains(key)) {
      // The key is printed as a JSON string, with quotes and escapes; invalid UTF-8 is replaced
      // instead of throwing.
      return common::fail("unsupported filter " +
                          json(key).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    // The key is created even when it gets no values: {"label":{"a":false}} yields label with an
    // empty list, which EventQuery skips.
    auto& list = filters[key];
    if (values.is_array()) {
      for (const auto& value : values) {
        if (!value.is_string()) return common::fail("invalid filter values");
        list.push_back(value.get<std::string>());
      }
    } else if (values.is_object()) {
      for (const auto& [value, on] : values.items()) {
        if (!on.is_boolean()) return common::fail("invalid filter values");
        if (on.get<bool>()) list.push_back(value);
      }
    } else {
      return common::fail("invalid filter values");
    }
  }
  return filters;
}

bool labels_match(const std::map<std::string, std::string>& labels,
                  const std::vector<std::string>& wanted) {
  // An empty list matches everything. "env" needs only the key, while "env=prod" also needs the
  // value "prod". "a=b=c" splits at the first '=' into key "a" and value "b=c".
  return std::ranges::all_of(wanted, [&labels](const std::string& condition) {
    const std::size_t equals = condition.find('=');
    const auto found = labels.find(condition.substr(0, equals));
    if (found == labels.end()) return false;
    return equals == condition.npos || found->second == condition.substr(equals + 1);
  });
}

}  // namespace tarnel::agent::docker
