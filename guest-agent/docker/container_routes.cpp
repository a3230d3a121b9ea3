#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {

void add_container_routes(RouteTable&, AdapterContext&) {}

}  // namespace tarnel::agent::docker
