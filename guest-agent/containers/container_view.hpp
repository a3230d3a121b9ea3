#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "guest-agent/containers/container_record.hpp"
#include "guest-agent/stores/networks.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

// What the summary and the inspect object of one container are drawn from.
struct ContainerView {
  const ContainerRecord* record = nullptr;
  // The OCI spec containerd holds for it.
  const nlohmann::json* spec = nullptr;
  // "created", "running", "paused", "exited", ...
  std::string state;
  // The networks it is on, by name, for their ids.
  std::map<std::string, NetworkRecord> networks;
  std::filesystem::path volumes_dir;
};

// The container summary of the method results.
nlohmann::json container_summary(const ContainerView& view);
// The container inspect object.
nlohmann::json container_inspect(const ContainerView& view);

}  // namespace tarnel::agent
