#pragma once

#include <filesystem>

#include "guest-agent/stores/networks.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

// The CNI configuration list that wires a container into `network`: a bridge with its gateway,
// masquerading and host-local addresses from the network's subnet, port mappings, and the
// firewall plugin isolating the bridge from other bridges. Addresses are handed out from
// records in `ipam_data_dir` (the plugin's own default when empty).
nlohmann::ordered_json cni_config_list(const NetworkRecord& network,
                                       const std::filesystem::path& ipam_data_dir = {});

}  // namespace tarnel::agent
