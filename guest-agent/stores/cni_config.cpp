/*
 * Builds the CNI configuration list for one network as ordered_json, so keys and plugins keep the
 * order written here: bridge first, then portmap, then firewall.
 */
#include "guest-agent/stores/cni_config.hpp"

namespace tarnel::agent {

nlohmann::ordered_json cni_config_list(const NetworkRecord& network,
                                       const std::filesystem::path& ipam_data_dir) {
  using nlohmann::ordered_json;
  ordered_json bridge{
      {"type", "bridge"},
      {"bridge", network.bridge},
      {"isGateway", true},
      {"ipMasq", true},
      {"hairpinMode", true},
      {"ipam",
       {{"type", "host-local"},
        {"subnet", network.subnet},
        {"routes", ordered_json::array({{{"dst", "0.0.0.0/0"}}})}}},
  };
  if (!ipam_data_dir.empty()) bridge["ipam"]["dataDir"] = ipam_data_dir.string();
  ordered_json portmap{
      {"type", "portmap"}, {"capabilities", {{"portMappings", true}}}, {"snat", true}};
  ordered_json firewall{
      {"type", "firewall"}, {"backend", "iptables"}, {"ingressPolicy", "same-bridge"}};
  return ordered_json{{"cniVersion", "1.0.0"},
                      {"name", network.name},
                      {"plugins", ordered_json::array({bridge, portmap, firewall})}};
}

}  // namespace tarnel::agent
