#pragma once

#include <map>
#include <string>

namespace tarnel::agent {

// Something that happened to a container ("die", "health_status: healthy", ...), with its
// attributes ("exitCode", "name").
struct ContainerEvent {
  std::string id;
  std::string action;
  std::map<std::string, std::string> attributes;
};

// Who hears of container events (the Docker adapter's event stream). Called on any thread.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void publish(const ContainerEvent& event) = 0;
};

}  // namespace tarnel::agent
