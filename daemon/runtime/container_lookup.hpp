#pragma once

#include <string>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::daemon {

// The one container of a guest container list that `reference` names, by id prefix or exact
// name.
common::Result<nlohmann::json> find_container(const nlohmann::json& containers,
                                              const std::string& reference);

}  // namespace tarnel::daemon
