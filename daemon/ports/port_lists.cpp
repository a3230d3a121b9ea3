/*
 * Reads host ports from guest container records and checks the lists of ports a container asks
 * for, failing the whole call at the first malformed entry.
 */
#include "daemon/ports/port_lists.hpp"

#include <fmt/format.h>

namespace tarnel::daemon::ports {

std::optional<std::uint16_t> port_number(const nlohmann::json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // The ternary yields an unsigned 64-bit value. A negative such as -5 wraps to a huge number and
  // fails the upper bound, as 70000 does after it is clamped to 65536.
  const auto number = value.is_number_unsigned()
                          ? std::min<std::uint64_t>(value.get<std::uint64_t>(), 65536)
                          : value.get<std::int64_t>();
  if (number < 1 || number > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(number);
}

namespace {

// Only running and paused containers hold ports; a container in any other state is skipped without
// its id or ports being checked.
bool is_live(const std::string& state) { return state == "running" || state == "paused"; }

}  // namespace

common::Result<DesiredPorts> desired_ports(const nlohmann::json& containers) {
  if (!containers.is_array()) return common::fail("container list must be an array");
  DesiredPorts desired;
  for (const auto& container : containers) {
    if (!container.is_object() || !container.contains("state") || !container["state"].is_string()) {
      return common::fail("container summary is missing state");
    }
    if (!is_live(container["state"].get<std::string>())) continue;
    const auto id = container.find("id");
    if (id == container.end() || !id->is_string() || id->get<std::string>().empty()) {
      return common::fail("container summary is missing id");
    }
    const auto owner = id->get<std::string>();
    const auto published = container.find("ports");
    if (published == container.end() || !published->is_array()) {
      return common::fail("container summary is missing ports");
    }
    for (const auto& port : *published) {
      // value() gives null when protocol is missing, and null compares unequal to "tcp", so such
      // an entry is refused.
      if (!port.is_object() || port.value("protocol", nlohmann::json()) != "tcp") {
        return common::fail(
            fmt::format("container {} requests an unsupported port protocol", owner));
      }
      for (const char* field : {"host_port", "container_port"}) {
        if (!port.contains(field) || !port_number(port[field])) {
          return common::fail(fmt::format("container {} has invalid {}", owner, field));
        }
      }
      // This conversion stays in range because port_number has just accepted the value.
      const auto host_port = port["host_port"].get<std::uint16_t>();
      // A port claimed twice fails the whole list, whether by two containers or twice by the same
      // one.
      const auto [claim, added] = desired.emplace(host_port, owner);
      if (!added) {
        return common::fail(fmt::format("published port {} is claimed by both {} and {}", host_port,
                                        claim->second, owner));
      }
    }
  }
  return desired;
}

common::Result<PortSet> requested_ports(const std::optional<std::string>& owner,
                                        const std::vector<std::uint16_t>& ports) {
  // An absent owner is refused here, but an empty string is not checked.
  if (!owner) return common::fail("port reservation requires a container owner");
  PortSet requested;
  for (const auto port : ports) {
    if (port == 0) return common::fail("published port must be between 1 and 65535");
    // Duplicates fail rather than collapse, so {80, 80} is an error while {443, 80} yields the set
    // {80, 443}.
    if (!requested.insert(port).second)
      return common::fail(fmt::format("duplicate published port {}", port));
  }
  return requested;
}

}  // namespace tarnel::daemon::ports
