#pragma once

#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {

// GET /images/json, POST /images/create (pulls), POST /images/load, and inspect, tag and delete
// of one image.
void add_image_routes(RouteTable& table, AdapterContext& context);

}  // namespace tarnel::agent::docker
