/*
 * Translates between Docker's network JSON and the agent's. docker_network renders an agent
 * network, whose members may be lower-case or capitalised, into Docker's inspect shape, with fixed
 * values for what the agent does not model. network_list shapes each network and keeps those that
 * pass the query filters. network_create and network_attachment check request bodies and refuse
 * any member that is set to a non-default value outside a short accepted list; they then build the
 * agent's parameters from the accepted members.
 */
#include "guest-agent/docker/network_shapes.hpp"

#include <algorithm>
#include <array>

#include "guest-agent/docker/agent_value.hpp"

namespace tarnel::agent::docker {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;

// The filter keys handed to ListFilters::parse; network_list checks `label` through `labels()` and
// the other five by name.
constexpr std::array<std::string_view, 6> network_filter_names{"label",  "name",  "id",
                                                               "driver", "scope", "type"};
// The network every container joins unless told otherwise; Docker counts it as built in.
constexpr std::string_view default_network = "bridge";

// Null, false, zero, "" and empty lists or objects: what a client sends for "not asked for".
bool is_default(const json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // nlohmann compares numbers by value across integer and float, so both 0 and 0.0 count as unset.
  if (value.is_number()) return value == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  // Any other kind of value, such as binary data, counts as set.
  return false;
}

// The first member of `object` outside `allowed` with a value that is not a default one.
std::string first_set_member(const json& object, std::initializer_list<std::string_view> allowed) {
  // A body or endpoint that is not an object has no members to refuse.
  if (!object.is_object()) return {};
  for (const auto& [name, value] : object.items()) {
    // Members are visited in the object's key order, which is alphabetical for nlohmann::json's
    // default map. For example, {"Internal": false} passes because false is a default, while
    // {"Internal": true} yields "Internal".
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end() && !is_default(value)) {
      return name;
    }
  }
  return {};
}

}  // namespace

common::Result<ListFilters> network_filters(std::string_view text) {
  return ListFilters::parse(text, network_filter_names);
}

json docker_network(const json& network) {
  // An object that already has "Name" is returned unchanged, so shaping an already shaped network
  // changes nothing.
  if (common::find_member(network, "Name") != nullptr) return network;
  auto config = agent_value(network, "ipam");
  // "ipam" is preferred, and "subnets" is used only when "ipam" is absent or null.
  if (config.is_null()) config = agent_value(network, "subnets");
  const auto labels = agent_value(network, "labels");
  const auto containers = agent_value(network, "containers");
  const auto options = agent_value(network, "options");
  // Members the agent does not report are fixed: local scope, bridge driver, no IPv6, attachable,
  // and neither internal nor ingress.
  return json{{"Name", agent_text(network, "name")},
              {"Id", agent_text(network, "id")},
              {"Created", agent_value(network, "created")},
              {"Scope", "local"},
              {"Driver", "bridge"},
              {"EnableIPv6", false},
              {"IPAM",
               {{"Driver", "default"},
                {"Options", json::object()},
                {"Config", config.is_null() ? json::array() : config}}},
              {"Internal", false},
              {"Attachable", true},
              {"Ingress", false},
              {"ConfigFrom", {{"Network", ""}}},
              {"ConfigOnly", false},
              {"Containers", containers.is_object() ? containers : json::object()},
              {"Options", options.is_object() ? options : json::object()},
              {"Labels", labels.is_object() ? labels : json::object()}};
}

json network_list(const json& networks, const ListFilters& filters) {
  json listed = json::array();
  // Anything other than an array yields an empty list rather than an error.
  if (!networks.is_array()) return listed;
  for (const auto& network : networks) {
    auto shaped = docker_network(network);
    const auto name = common::text_member(shaped, "Name");
    const auto id = common::text_member(shaped, "Id");
    const auto driver = common::text_member(shaped, "Driver");
    const auto scope = common::text_member(shaped, "Scope");
    // Only the network named "bridge" is "builtin"; every other network, including one the agent
    // itself creates, is "custom".
    const auto type = name == default_network ? "builtin" : "custom";
    // Names match by substring, ids by prefix, and driver, scope and type exactly. For example,
    // "web" passes "my-web-net", and "3f" passes any id that begins with "3f".
    const bool passes =
        filters.labels(shaped["Labels"]) &&
        filters.any("name",
                    [&](const std::string& v) { return name.find(v) != std::string::npos; }) &&
        filters.any("id", [&](const std::string& v) { return id.starts_with(v); }) &&
        filters.any("driver", [&](const std::string& v) { return v == driver; }) &&
        filters.any("scope", [&](const std::string& v) { return v == scope; }) &&
        filters.any("type", [&](const std::string& v) { return v == type; });
    if (passes) listed.push_back(std::move(shaped));
  }
  return listed;
}

Result<json> network_create(const json& body) {
  const auto name = common::text_member(body, "Name");
  // Error texts are chosen for status_for_message: "required" gives 400, and "unsupported" below
  // gives 501.
  if (name.empty()) return fail("network name is required");
  const auto driver = common::text_member(body, "Driver");
  if (!driver.empty() && driver != "bridge") return fail("unsupported network driver " + driver);
  const auto scope = common::text_member(body, "Scope");
  if (!scope.empty() && scope != "local") return fail("unsupported network scope " + scope);
  // IPAM passes only with an empty or "default" driver and every other member at a default.
  // {"Driver": "default", "Config": []} passes, while a Config that lists a subnet is refused.
  if (const auto* ipam = common::find_member(body, "IPAM")) {
    const auto ipam_driver = common::text_member(*ipam, "Driver");
    const bool own_driver = ipam_driver.empty() || ipam_driver == "default";
    if (!own_driver || !first_set_member(*ipam, {"Driver"}).empty()) {
      return fail("unsupported network address management");
    }
  }
  // Networks here are attachable, IPv4 and refuse duplicate names anyway.
  const auto other = first_set_member(body, {"Name", "Labels", "Driver", "Scope", "IPAM",
                                             "Attachable", "CheckDuplicate", "EnableIPv4"});
  if (!other.empty()) return fail("unsupported network option " + other);
  // The agent receives only the name and, when present, the labels.
  json params{{"name", name}};
  // Labels that are not an object are dropped without an error.
  if (const auto* labels = common::find_member(body, "Labels"); labels && labels->is_object()) {
    params["labels"] = *labels;
  }
  return params;
}

Result<json> network_attachment(std::string_view network, const json& body) {
  const auto container = common::text_member(body, "Container");
  if (container.empty()) return fail("container is required");
  // `network` is the route's decoded `{id}` segment.
  json params{{"name", network}, {"container", container}};
  // Force is forwarded only when it is a boolean; any other value is ignored.
  if (const auto* force = common::find_member(body, "Force"); force && force->is_boolean()) {
    params["force"] = force->get<bool>();
  }
  if (const auto* endpoint = common::find_member(body, "EndpointConfig")) {
    // NetworkID and EndpointID are accepted and dropped; only Aliases reaches the agent.
    const auto other = first_set_member(*endpoint, {"Aliases", "NetworkID", "EndpointID"});
    if (!other.empty()) return fail("unsupported network endpoint option " + other);
    if (const auto* aliases = common::find_member(*endpoint, "Aliases");
        aliases && aliases->is_array()) {
      json names = json::array();
      for (const auto& alias : *aliases) {
        // A single non-string alias refuses the whole request, and "invalid" gives 400.
        if (!alias.is_string()) return fail("invalid network alias");
        names.push_back(alias);
      }
      params["aliases"] = std::move(names);
    }
  }
  return params;
}

}  // namespace tarnel::agent::docker
