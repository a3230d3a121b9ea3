#pragma once

#include <cctype>
#include <string>
#include <string_view>

#include "common/json_members.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// A member of an agent result by its lower-case name, or else by the same name capitalised
// ("id", then "Id"); null when neither is there. Renderings read results this way so that they
// take either spelling.
inline nlohmann::json agent_member(const nlohmann::json& object, std::string_view name) {
  if (const auto* lower = common::find_member(object, name)) return *lower;
  std::string capitalised(name);
  if (!capitalised.empty()) {
    capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
  }
  if (const auto* upper = common::find_member(object, capitalised)) return *upper;
  return nullptr;
}

// The same, as text; empty when the member is missing or not a string.
inline std::string agent_text(const nlohmann::json& object, std::string_view name) {
  const auto value = agent_member(object, name);
  return value.is_string() ? value.get<std::string>() : std::string();
}

}  // namespace tarnel::agent::docker
