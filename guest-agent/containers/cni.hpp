#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/containers/create_options.hpp"
#include "guest-agent/stores/networks.hpp"

namespace tarnel::agent {

// One container's attachment to one network.
struct Attachment {
  const NetworkRecord* network = nullptr;
  std::string container_id;
  std::string netns;      // path of the container's network namespace
  std::string interface;  // eth0, eth1, ...
  std::vector<PortMapping> ports;
};

// Runs the CNI plugin chain of a network (the configuration list of cni_config_list) for
// containers, the way a CNI runtime does: each plugin in turn with the previous one's result,
// and in reverse order to take an attachment down. What ADD answered is kept in `cache_dir`
// for the DEL that follows, even after an agent restart. Both the results and the address
// allocations live under `state_dir`, which should not outlive a reboot (as /run): the
// network namespaces they describe do not either.
class CniRunner {
 public:
  CniRunner(std::filesystem::path plugin_dir, std::filesystem::path state_dir)
      : plugin_dir_(std::move(plugin_dir)),
        cache_dir_(state_dir / "results"),
        ipam_dir_(state_dir / "networks") {}

  // Attaches and returns the container's IPv4 address in the network. A failure takes down
  // whatever part of the chain had been set up.
  common::Result<std::string> add(const Attachment& attachment) const;
  // Takes the attachment down; one that was never made (or is gone) is not an error.
  common::Result<void> remove(const Attachment& attachment) const;

  const std::filesystem::path& plugin_dir() const { return plugin_dir_; }

 private:
  std::filesystem::path cache_path(const Attachment& attachment) const;

  std::filesystem::path plugin_dir_;
  std::filesystem::path cache_dir_;
  std::filesystem::path ipam_dir_;
};

// The container's address in `subnet` ("10.89.3.0/24") from a CNI result, if any.
std::string address_in_subnet(const nlohmann::json& result, const std::string& subnet);

}  // namespace tarnel::agent
