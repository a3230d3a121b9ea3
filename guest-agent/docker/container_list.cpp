/*
 * Decides which containers GET /containers/json lists and renders each one in Docker's list shape.
 * parse_container_filters limits the accepted filter keys. container_listed applies the default
 * state rule and then each filter. container_list_entry merges the agent summary with parts of the
 * inspect object, so callers need both for every container.
 */
#include "guest-agent/docker/container_list.hpp"

#include <algorithm>
#include <map>
#include <string>

#include "guest-agent/docker/container_status.hpp"
#include "guest-agent/docker/members.hpp"

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

// Only string values are kept; a missing or non-object member gives an empty map.
std::map<std::string, std::string> summary_labels(const json& summary) {
  std::map<std::string, std::string> labels;
  const json* given = agent_member(summary, "labels");
  if (given == nullptr || !given->is_object()) return labels;
  for (const auto& [key, value] : given->items()) {
    if (value.is_string()) labels[key] = value.get<std::string>();
  }
  return labels;
}

// Empty when State or Health is missing.
std::string health_of(const json& inspect) {
  const json* state = common::find_member(inspect, "State");
  const json* health = state != nullptr ? common::find_member(*state, "Health") : nullptr;
  return health != nullptr ? common::text_member(*health, "Status") : std::string();
}

// Returns a reference into `object` or to the caller's `empty`, so the result lives only as long
// as those; absent parts render as {} or [].
const json& member_or_empty(const json& object, std::string_view name, const json& empty) {
  const json* found = common::find_member(object, name);
  return found != nullptr ? *found : empty;
}

}  // namespace

common::Result<Filters> parse_container_filters(std::string_view text) {
  return parse_filters(text, {"label", "name", "id", "status", "ancestor", "exited", "health"});
}

// Across keys every filter must match; within a key any one value is enough.
// "status=exited&name=web" needs both conditions, and "status=exited&status=created" needs either.
bool container_listed(const json& summary, const json& inspect, bool all, const Filters& filters) {
  const std::string state = agent_text(summary, "state");
  // Docker lists containers in any state a status filter names, as its clients expect.
  const bool any_state = all || filters.contains("status");
  if (!any_state && state != "running" && state != "paused" && state != "restarting") {
    return false;
  }
  const std::string name = agent_text(summary, "name");
  const std::string id = agent_text(summary, "id");
  for (const auto& [key, values] : filters) {
    // A key given without values does not filter.
    if (values.empty()) continue;
    if (key == "label") {
      if (!labels_match(summary_labels(summary), values)) return false;
      continue;
    }
    const auto one = [&](auto predicate) { return std::ranges::any_of(values, predicate); };
    bool matched = false;
    if (key == "name") {
      // Docker clients may give the name with its leading "/".
      matched = one([&](const std::string& v) {
        // A substring match: "/we" and "eb" both match "web".
        return name.find(v.starts_with('/') ? v.substr(1) : v) != name.npos;
      });
    } else if (key == "id") {
      // An id filter is a prefix match.
      matched = one([&](const std::string& v) { return id.starts_with(v); });
    } else if (key == "status") {
      matched = one([&](const std::string& v) { return v == state; });
    } else if (key == "ancestor") {
      const std::string image = agent_text(summary, "image");
      matched = one([&](const std::string& v) { return v == image; });
    } else if (key == "exited") {
      // The exit code is compared as decimal text, so "exited=137" matches exit_code 137.
      const std::string code = std::to_string(agent_number(summary, "exit_code"));
      matched = one([&](const std::string& v) { return v == code; });
    } else if (key == "health") {
      const std::string health = health_of(inspect);
      matched = one([&](const std::string& v) { return v == health; });
    }
    if (!matched) return false;
  }
  return true;
}

json container_list_entry(const json& summary, const json& inspect,
                          std::chrono::system_clock::time_point now) {
  json ports = json::array();
  if (const json* published = agent_member(summary, "ports"); published && published->is_array()) {
    for (const auto& port : *published) {
      const std::string protocol = agent_text(port, "protocol");
      ports.push_back({{"IP", "127.0.0.1"},
                       {"PrivatePort", agent_number(port, "container_port")},
                       {"PublicPort", agent_number(port, "host_port")},
                       {"Type", protocol.empty() ? "tcp" : protocol}});
    }
  }
  const std::string state = agent_text(summary, "state");
  const json empty_object = json::object();
  const json empty_list = json::array();
  // Names is the name with a leading "/".
  return json{{"Id", agent_text(summary, "id")},
              {"Names", {"/" + agent_text(summary, "name")}},
              {"Image", agent_text(summary, "image")},
              {"ImageID", agent_text(summary, "image_id")},
              {"Command", agent_text(summary, "command")},
              {"Created", agent_number(summary, "created")},
              {"State", state},
              {"Status", status_text(inspect, now)},
              {"Ports", ports},
              {"Labels", summary_labels(summary)},
              {"HostConfig", member_or_empty(inspect, "HostConfig", empty_object)},
              {"NetworkSettings", member_or_empty(inspect, "NetworkSettings", empty_object)},
              {"Mounts", member_or_empty(inspect, "Mounts", empty_list)}};
}

}  // namespace tarnel::agent::docker
