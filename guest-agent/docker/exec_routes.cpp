#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {

void add_exec_routes(RouteTable&, AdapterContext&) {}

}  // namespace tarnel::agent::docker
