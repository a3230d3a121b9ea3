#pragma once

#include <map>
#include <string>

namespace tarnel::agent {

// Something that happened to a container, with its attributes: the container's labels, "name"
// and "image" (the reference it was created from), and per action:
// - "create": it was created;
// - "start": a task started (by a method, a restart policy, or after a reboot);
// - "restart": container.restart started it again (after its "die" and "start");
// - "stop": container.stop ended its run (after its "die");
// - "kill": container.kill sent it a signal ("signal");
// - "pause", "unpause": its processes were frozen, thawed;
// - "rename": it took a new name ("oldName");
// - "oom": the kernel killed one of its processes for want of memory (before its "die");
// - "die": its process ended ("exitCode");
// - "health_status: <status>": its health status changed;
// - "destroy": it was removed, by a method or by itself after its exit (auto-remove).
// The runtime is the one publisher: whoever asked for a change, it is announced once.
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
