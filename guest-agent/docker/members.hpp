#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/json_members.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// A member of an agent result by its lower-case name or else its capitalised one ("id" or
// "Id"), or null.
inline const nlohmann::json* agent_member(const nlohmann::json& object, std::string_view name) {
  if (const auto* found = common::find_member(object, name)) return found;
  if (name.empty()) return nullptr;
  std::string capitalised(name);
  capitalised[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalised[0])));
  return common::find_member(object, capitalised);
}

// The same member as text; empty when absent or not text.
inline std::string agent_text(const nlohmann::json& object, std::string_view name) {
  const auto* found = agent_member(object, name);
  return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// The same member as a whole number; `otherwise` when absent or not a number.
inline std::int64_t agent_number(const nlohmann::json& object, std::string_view name,
                                 std::int64_t otherwise = 0) {
  const auto* found = agent_member(object, name);
  if (found == nullptr || !found->is_number()) return otherwise;
  return found->is_number_float() ? static_cast<std::int64_t>(found->get<double>())
                                  : found->get<std::int64_t>();
}

}  // namespace tarnel::agent::docker
