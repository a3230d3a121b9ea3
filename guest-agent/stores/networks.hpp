#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/rpc/params.hpp"

namespace tarnel::agent {

inline constexpr std::string_view default_network = "bridge";

// One user-visible network: a /24 from 10.89.0.0/16 and the Linux bridge its containers join.
// Subnet 10.89.N.0/24 always goes with bridge tnbrN.
struct NetworkRecord {
  std::string name;
  std::string id;
  std::string subnet;
  std::string bridge;
  Labels labels;
};

// Network records, one JSON file per network (<name>.json) in the state directory's
// networks/. Callers serialise changes.
class NetworkStore {
 public:
  explicit NetworkStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // Takes the lowest free subnet number.
  common::Result<NetworkRecord> create(std::string_view name, const Labels& labels) const;
  // By name or by id.
  common::Result<NetworkRecord> find(std::string_view name_or_id) const;
  // Every network, in name order.
  common::Result<std::vector<NetworkRecord>> list() const;
  // Returns the removed network; the default network is never removed.
  common::Result<NetworkRecord> remove(std::string_view name_or_id) const;
  // Loads the default network, creating it (without labels) when it does not exist yet.
  common::Result<NetworkRecord> ensure_default() const;

 private:
  std::filesystem::path record_path(std::string_view name) const;

  std::filesystem::path directory_;
};

}  // namespace tarnel::agent
