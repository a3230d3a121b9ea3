#pragma once

#include <chrono>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/docker/filters.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// The filters GET /containers/json accepts.
common::Result<Filters> parse_container_filters(std::string_view text);

// Whether a container summary passes: running, paused or restarting only unless `all` or a
// `status` filter, then every filter key. The `health` key reads the inspect object.
bool container_listed(const nlohmann::json& summary, const nlohmann::json& inspect, bool all,
                      const Filters& filters);

// A summary with its inspect object in Docker's list shape, its status told as of `now`.
nlohmann::json container_list_entry(const nlohmann::json& summary, const nlohmann::json& inspect,
                                    std::chrono::system_clock::time_point now);

}  // namespace tarnel::agent::docker
