#pragma once

#include "guest-agent/containers/container_runtime.hpp"
#include "guest-agent/engine.hpp"
#include "guest-agent/rpc/method_table.hpp"

namespace tarnel::agent {

// The network.<operation> methods, all under the runtime lock and on the worker pool, since the
// store syncs what it writes.
void add_network_methods(MethodTable& table, const Engine& engine, ContainerRuntime& runtime);

}  // namespace tarnel::agent
