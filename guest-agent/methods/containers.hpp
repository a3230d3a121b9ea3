#pragma once

#include "guest-agent/containers/container_runtime.hpp"
#include "guest-agent/engine.hpp"
#include "guest-agent/rpc/method_table.hpp"

namespace tarnel::agent {

// The container.* methods and system.prune. Each runs its blocking
// part on the worker pool; the catalogue says which hold the runtime lock.
void add_container_methods(MethodTable& table, Engine& engine, ContainerRuntime& runtime);

}  // namespace tarnel::agent
