#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/docker/list_filters.hpp"
#include "nlohmann/json.hpp"

// How the network routes read their requests and render the agent's networks for Docker clients.
namespace tarnel::agent::docker {

// The `filters` query of GET /networks: keys `label`, `name`, `id`, `driver`, `scope`, `type`.
common::Result<ListFilters> network_filters(std::string_view text);
// An agent network in Docker's shape; an object that already carries `Name` is Docker's already.
nlohmann::json docker_network(const nlohmann::json& network);
// The networks that pass the filters, in Docker's shape.
nlohmann::json network_list(const nlohmann::json& networks, const ListFilters& filters);

// The agent's network parameters for a request body. What the agent cannot do is refused with
// a text that begins "unsupported network"; empty and default values are no request, since
// Docker clients send them for everything they leave alone.
// POST /networks/create: `Name` and `Labels`; only local bridge networks with the agent's own
// addresses.
common::Result<nlohmann::json> network_create(const nlohmann::json& body);
// POST /networks/{id}/connect and /disconnect: `Container`, `Force`, `EndpointConfig.Aliases`.
common::Result<nlohmann::json> network_attachment(std::string_view network,
                                                  const nlohmann::json& body);

}  // namespace tarnel::agent::docker
