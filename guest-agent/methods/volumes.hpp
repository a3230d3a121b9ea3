#pragma once

#include "guest-agent/rpc/method_table.hpp"
#include "guest-agent/stores/volumes.hpp"

namespace tarnel::agent {

// volume.create, volume.inspect, volume.list and volume.remove, all under the runtime lock.
void add_volume_methods(MethodTable& table, const VolumeStore& volumes);

}  // namespace tarnel::agent
