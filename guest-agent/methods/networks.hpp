#pragma once

#include "guest-agent/rpc/method_table.hpp"
#include "guest-agent/stores/networks.hpp"

namespace tarnel::agent {

// The network.<operation> methods, all under the runtime lock.
void add_network_methods(MethodTable& table, const NetworkStore& networks);

}  // namespace tarnel::agent
