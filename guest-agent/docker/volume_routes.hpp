#pragma once

#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {

// GET /volumes, POST /volumes/create, and inspect and delete of one volume.
void add_volume_routes(RouteTable& table, AdapterContext& context);

}  // namespace tarnel::agent::docker
