#pragma once

#include "guest-agent/containers/container_runtime.hpp"
#include "guest-agent/engine.hpp"
#include "guest-agent/rpc/method_table.hpp"

namespace tarnel::agent {

// volume.create, volume.inspect, volume.list and volume.remove, all under the runtime lock and
// on the worker pool, since the store syncs what it writes.
// A volume a container uses is not removed.
void add_volume_methods(MethodTable& table, const Engine& engine, const ContainerRuntime& runtime);

}  // namespace tarnel::agent
