#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

// Which host ports containers ask for, read from guest container records.
namespace tarnel::daemon::ports {

// Host port -> id of the container that publishes it.
using DesiredPorts = std::map<std::uint16_t, std::string>;
using PortSet = std::set<std::uint16_t>;

// A JSON integer from 1 to 65535.
std::optional<std::uint16_t> port_number(const nlohmann::json& value);

// The TCP host ports of the running and paused containers of a guest container list.
common::Result<DesiredPorts> desired_ports(const nlohmann::json& containers);

// The set of ports a container asks for, refusing zero and repeats.
common::Result<PortSet> requested_ports(const std::optional<std::string>& owner,
                                        const std::vector<std::uint16_t>& ports);

}  // namespace tarnel::daemon::ports
