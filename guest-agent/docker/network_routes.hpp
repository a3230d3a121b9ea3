#pragma once

#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {

// GET /networks, POST /networks/create, and inspect, delete, connect and disconnect of one
// network.
void add_network_routes(RouteTable& table, AdapterContext& context);

}  // namespace tarnel::agent::docker
