/*
 * Runs the ip steps in order, stops at the first that fails, then turns on IPv4 forwarding.
 */
#include "virtualization/linux/init/guest_network.hpp"

#include <fstream>

#include "virtualization/linux/command.hpp"

namespace tarnel::vz::linux_sandbox {

common::Result<void> configure_guest_network(const SandboxConfig& config) {
  const std::string prefix = config.addresses.subnet.substr(config.addresses.subnet.find('/'));
  for (const auto& step : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "link", "set", config.guest_link, "name", "eth0"},
           {"ip", "link", "set", "eth0", "address", config.mac_address},
           {"ip", "address", "add", config.addresses.guest + prefix, "dev", "eth0"},
           {"ip", "link", "set", "eth0", "up"},
           {"ip", "route", "add", "default", "via", config.addresses.host},
       }) {
    if (auto done = run_command(step); !done) return std::unexpected(done.error());
  }
  // A new network namespace starts without forwarding; the guest's containers need it, as the
  // product's sysctl setting gives.
  std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1\n";
  return {};
}

}  // namespace tarnel::vz::linux_sandbox
