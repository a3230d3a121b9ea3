#pragma once

#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {

// POST /build, which builds an image with buildah from the context the client sends and puts it
// in the agent's image store, and POST /build/prune, which clears the build cache. Served only
// with an engine.
void add_build_routes(RouteTable& table, AdapterContext& context);

}  // namespace tarnel::agent::docker
