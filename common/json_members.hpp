#pragma once

#include <string>
#include <string_view>

#include "nlohmann/json.hpp"

namespace tarnel::common {

// The member `name` of `object`, or null when `object` is not an object or has no such member.
// Outside input may have any shape: looking a member up never throws.
inline const nlohmann::json* find_member(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// The string member `name` of `object`, or empty text when `object` is not an object or the
// member is missing or not a string: a member of an unexpected type is treated as absent.
inline std::string text_member(const nlohmann::json& object, std::string_view name) {
  const auto* value = find_member(object, name);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

}  // namespace tarnel::common
