#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarnel::agent::docker {

// The `filters` query of a list or event request: each key with its values.
using Filters = std::map<std::string, std::vector<std::string>, std::less<>>;

// Reads the JSON object of `filters`: a list of texts per key, or the form Docker clients send,
// an object whose members are the values (each true). Empty text is no filters. Fails with
// "invalid filters JSON" or "invalid filter values"; with `allowed`, a key outside it fails with
// "unsupported filter \"<key>\"".
common::Result<Filters> parse_filters(std::string_view text,
                                      const std::set<std::string_view>& allowed);

// Every value must match: a key the labels hold, or key=value with an equal value.
bool labels_match(const std::map<std::string, std::string>& labels,
                  const std::vector<std::string>& wanted);

}  // namespace tarnel::agent::docker
