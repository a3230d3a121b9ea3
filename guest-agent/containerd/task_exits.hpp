#pragma once

#include <functional>
#include <thread>

#include "guest-agent/containerd/client.hpp"

namespace tarnel::agent::containerd {

// Calls `on_exit` from a thread of its own each time containerd reports that a process in a
// container of the client's namespace has exited, with true when it was the container's own
// process (not one added to it), so that the exit is handled now rather than at the next
// reconciliation pass. A broken event stream (containerd restarting) is subscribed to again; an
// exit in between is left to the pass.
class ExitWatch {
 public:
  ExitWatch(Client client, std::function<void(bool container_process)> on_exit);

 private:
  std::jthread thread_;
};

}  // namespace tarnel::agent::containerd
