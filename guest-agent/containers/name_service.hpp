#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnel::agent {

// The file in a container's directory that is its /etc/resolv.conf.
inline constexpr const char* resolv_conf_file = "resolv.conf";

// The name a container reaches the host's services by, as with the other desktop engines.
inline constexpr std::string_view host_alias = "host.docker.internal";

// A container's resolv.conf from the guest's: its nameservers on the guest's loopback are out
// of a container's reach and are left out; with none left, the public resolvers Docker falls
// back on take their place. Search domains and options are kept.
std::string container_resolv_conf(std::string_view guest_resolv_conf);

// The gateway of the default route in /proc/net/route's text: the host, seen from the guest.
std::optional<std::string> default_gateway(std::string_view proc_net_route);

// Both read from the guest as it is now; empty text or no gateway when unreadable.
std::string guest_resolv_conf();
std::optional<std::string> guest_default_gateway();

}  // namespace tarnel::agent
