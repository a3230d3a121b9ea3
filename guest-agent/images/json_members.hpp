#pragma once

#include <string>

#include "nlohmann/json.hpp"

namespace tarnel::agent::images {

// The string member `name` of `object`, or empty text when `object` is not an object or the
// member is missing or not a string. Registries and archives are outside input: a member of an
// unexpected type is treated as absent rather than thrown about.
inline std::string text_member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return {};
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace tarnel::agent::images
