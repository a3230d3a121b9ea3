#pragma once

#include <string_view>

#include "guest-agent/docker/members.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// A member of an agent result, read as agent_member reads it, as a value: null when absent.
inline nlohmann::json agent_value(const nlohmann::json& object, std::string_view name) {
  const auto* found = agent_member(object, name);
  return found != nullptr ? *found : nlohmann::json(nullptr);
}

}  // namespace tarnel::agent::docker
