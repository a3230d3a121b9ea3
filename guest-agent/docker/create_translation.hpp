#pragma once

#include <string>

#include "common/error.hpp"
#include "guest-agent/containers/create_options.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// A Docker create body (the container's config with `HostConfig` and `NetworkingConfig`) as the
// runtime's create options, named `name` when that is not empty; or the refusal of the first
// option the runtime cannot honour. Empty and default values, which Docker clients send for
// every field they know, are not options.
common::Result<CreateOptions> translate_create(const nlohmann::json& body, const std::string& name);

}  // namespace tarnel::agent::docker
