#pragma once

#include <string_view>

#include "common/error.hpp"
#include "guest-agent/docker/filters.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// The filters GET /containers/json accepts.
common::Result<Filters> parse_container_filters(std::string_view text);

// Whether a container summary passes: running only unless `all` or a `status` filter, then every
// filter key. The `health` key reads the inspect object.
bool container_listed(const nlohmann::json& summary, const nlohmann::json& inspect, bool all,
                      const Filters& filters);

// A summary with its inspect object in Docker's list shape.
nlohmann::json container_list_entry(const nlohmann::json& summary, const nlohmann::json& inspect);

}  // namespace tarnel::agent::docker
