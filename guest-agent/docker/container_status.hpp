#pragma once

#include <chrono>
#include <string>

#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// How Docker's clients word a span of time: "Less than a second", "About a minute", "3 hours".
std::string human_duration(std::chrono::seconds span);

// The status a container list shows, in Docker's words, from the container's inspect object:
// "Up 3 minutes", "Up 3 minutes (healthy)", "Up 2 hours (Paused)", "Exited (0) 5 seconds ago",
// "Created".
std::string status_text(const nlohmann::json& inspect, std::chrono::system_clock::time_point now);

}  // namespace tarnel::agent::docker
