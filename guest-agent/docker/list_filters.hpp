#pragma once

#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// The `filters` query of a list request, by key. Every key given must match; within a key,
// `label` wants every value and the other keys one.
class ListFilters {
 public:
  // The API documents {"key": ["value", ...]}; the Docker CLI sends {"key": {"value": true}}.
  // Empty text means no filters. Keys outside `known` are refused ("unsupported filter \"k\"").
  static common::Result<ListFilters> parse(std::string_view text,
                                           std::span<const std::string_view> known);

  bool has(std::string_view key) const { return values_.contains(key); }
  // True when `key` is not given or one of its values passes `test`.
  bool any(std::string_view key, const std::function<bool(const std::string&)>& test) const;
  // True when `label` is not given or every value names a label the object has ("key") or has
  // with that value ("key=value").
  bool labels(const nlohmann::json& labels) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

}  // namespace tarnel::agent::docker
