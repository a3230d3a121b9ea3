/*
 * Translates between Docker's volume JSON and the agent's. It validates the filters query, and it
 * renders agent volumes in Docker's fields with a fixed local driver, scope and empty options. It
 * filters the listed volumes and turns a create body into volume.create parameters or a refusal.
 * The list and create routes call these in turn around their agent calls.
 */
#include "guest-agent/docker/volume_shapes.hpp"

#include <array>

#include "common/random.hpp"
#include "guest-agent/docker/agent_value.hpp"

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

// The filter keys passed to ListFilters::parse as the allowed ones.
constexpr std::array<std::string_view, 3> volume_filter_names{"label", "name", "driver"};

// A value counts as set unless it is absent, null, {} or "". So DriverOpts of null or {} is
// accepted, while {"a":"b"}, or even [], is refused.
bool is_set(const json* value) {
  return value != nullptr && !value->is_null() && !(value->is_object() && value->empty()) &&
         !(value->is_string() && value->get<std::string>().empty());
}

}  // namespace

common::Result<ListFilters> volume_filters(std::string_view text) {
  return ListFilters::parse(text, volume_filter_names);
}

json docker_volume(const json& volume) {
  // An object that already has Name passes through unchanged, which makes shaping the same volume
  // twice harmless.
  if (common::find_member(volume, "Name") != nullptr) return volume;
  const auto labels = agent_value(volume, "labels");
  return json{{"Name", agent_text(volume, "name")},
              {"Driver", "local"},
              {"Mountpoint", agent_text(volume, "mountpoint")},
              {"CreatedAt", agent_value(volume, "created_at")},
              {"Labels", labels.is_object() ? labels : json::object()},
              {"Scope", "local"},
              {"Options", json::object()}};
}

json volume_list(const json& volumes, const ListFilters& filters) {
  json listed = json::array();
  // An agent answer that is not an array lists no volumes instead of failing.
  if (volumes.is_array()) {
    for (const auto& volume : volumes) {
      auto shaped = docker_volume(volume);
      const auto name = common::text_member(shaped, "Name");
      // All three filters must pass. A name value matches as a substring, so "data" matches
      // "mydata1". A driver value matches only "local", whatever Driver the volume carries.
      const bool passes =
          filters.labels(shaped["Labels"]) &&
          filters.any("name",
                      [&](const std::string& v) { return name.find(v) != std::string::npos; }) &&
          filters.any("driver", [](const std::string& v) { return v == "local"; });
      if (passes) listed.push_back(std::move(shaped));
    }
  }
  return json{{"Volumes", std::move(listed)}, {"Warnings", json::array()}};
}

VolumeCreate volume_create(const json& body) {
  const auto driver = common::text_member(body, "Driver");
  // An empty or "local" Driver is accepted; any other driver yields empty params and a refusal
  // text.
  if (!driver.empty() && driver != "local") return {{}, "volume driver " + driver};
  if (is_set(common::find_member(body, "DriverOpts"))) return {{}, "volume driver options"};
  auto name = common::text_member(body, "Name");
  // A missing or empty Name gets a generated one.
  if (name.empty()) name = "tarnel-" + common::random_hex(16);
  json params{{"name", name}};
  // Labels are copied only when they are an object; any other type is dropped without an error.
  if (const auto* labels = common::find_member(body, "Labels"); labels && labels->is_object()) {
    params["labels"] = *labels;
  }
  return {std::move(params), {}};
}

}  // namespace tarnel::agent::docker
