/*
 * Builds the attributes of a container event from an agent summary or an inspect object and
 * publishes them. When a Config member is present, labels and image are read from it; otherwise
 * from the object itself. Name and id always come from the top level.
 */
#include "guest-agent/docker/container_events.hpp"

#include "guest-agent/docker/members.hpp"

namespace tarnel::agent::docker {

using nlohmann::json;

void publish_container_event(DockerEvents& events, std::string_view action, const json& container,
                             std::map<std::string, std::string> extra) {
  // A summary names these "labels", "name", "image"; an inspect object keeps them in Config.
  const json* config = common::find_member(container, "Config");
  const json& details = config != nullptr ? *config : container;
  std::map<std::string, std::string> attributes;
  if (const json* labels = agent_member(details, "labels"); labels && labels->is_object()) {
    for (const auto& [key, value] : labels->items()) {
      if (value.is_string()) attributes[key] = value.get<std::string>();
    }
  }
  std::string name = agent_text(container, "name");
  // An inspect name such as "/web" is published as "web".
  if (name.starts_with('/')) name.erase(0, 1);
  attributes["name"] = name;
  attributes["image"] = agent_text(details, "image");
  // `extra` is applied last, so it overrides a label, "name" or "image" with the same key.
  for (auto& [key, value] : extra) attributes[key] = std::move(value);
  events.publish("container", action, agent_text(container, "id"), std::move(attributes));
}

}  // namespace tarnel::agent::docker
