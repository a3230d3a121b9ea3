#pragma once

#include <utility>

#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {

// A route handler written as `awaitable<void> handler(DockerRequest&, AdapterContext&)`, bound to
// the adapter's context, which outlives the route table.
template <class Handler>
DockerHandler bind_context(AdapterContext& context, Handler handler) {
  return [&context, handler = std::move(handler)](DockerRequest& request) {
    return handler(request, context);
  };
}

}  // namespace tarnel::agent::docker
