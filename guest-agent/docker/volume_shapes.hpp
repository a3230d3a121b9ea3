#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/docker/list_filters.hpp"
#include "nlohmann/json.hpp"

// How the volume routes read their requests and render the agent's volumes for Docker clients.
namespace tarnel::agent::docker {

// The `filters` query of GET /volumes: keys `label`, `name` and `driver`.
common::Result<ListFilters> volume_filters(std::string_view text);
// An agent volume in Docker's shape; an object that already carries `Name` is Docker's already.
nlohmann::json docker_volume(const nlohmann::json& volume);
// The GET /volumes answer: the volumes that pass the filters, and no warnings.
nlohmann::json volume_list(const nlohmann::json& volumes, const ListFilters& filters);

// The volume.create parameters for a POST /volumes/create body; a volume without a name is
// called "tarnel-" and 32 random hexadecimal digits. A driver other than "local" and driver
// options are refused with the texts that follow "Tarnel does not support ".
struct VolumeCreate {
  nlohmann::json params;
  std::string refused;  // what is not supported, when something is
};
VolumeCreate volume_create(const nlohmann::json& body);

}  // namespace tarnel::agent::docker
