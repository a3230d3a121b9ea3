#pragma once

#include <map>
#include <string>
#include <string_view>

#include "guest-agent/docker/docker_events.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// Publishes a container event for the container an agent summary or inspect object describes:
// its id, with its name, image and labels (and `extra`) as attributes.
void publish_container_event(DockerEvents& events, std::string_view action,
                             const nlohmann::json& container,
                             std::map<std::string, std::string> extra = {});

}  // namespace tarnel::agent::docker
