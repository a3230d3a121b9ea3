#pragma once

#include "guest-agent/stores/networks.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

// The CNI configuration list that wires a container into `network`: a bridge with its gateway,
// masquerading and host-local addresses from the network's subnet, port mappings, and the
// firewall plugin isolating the bridge from other bridges.
nlohmann::ordered_json cni_config_list(const NetworkRecord& network);

}  // namespace tarnel::agent
