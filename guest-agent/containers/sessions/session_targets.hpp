#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>

#include "common/error.hpp"
#include "guest-agent/containers/sessions/process_status.hpp"
#include "guest-agent/containers/sessions/session_hub.hpp"
#include "guest-agent/containers/sessions/session_options.hpp"

namespace tarnel::agent::sessions {

// The process a session serves, as the container runtime provides it.
struct SessionTarget {
  std::shared_ptr<SessionHub> hub;
  // Starts a new process once the client has subscribed to its hub, so that none of its output
  // is missed; empty when attaching to a container's main process.
  std::function<boost::asio::awaitable<common::Result<void>>()> start;
  // A new process's pid and exit status as they become known; null when attaching.
  std::shared_ptr<const ProcessStatus> status;
};

class SessionTargets {
 public:
  virtual ~SessionTargets() = default;
  // The container's main process (`attach`) or a new process in it, checked as
  // `container.exec` checks its parameters and given session_environment(); or why not.
  virtual boost::asio::awaitable<common::Result<SessionTarget>> open(
      const SessionOptions& options) = 0;
  // What open() would refuse about a new process that can be told before a client is promised
  // a stream (a user the container does not know); nothing, unless the targets know better.
  virtual boost::asio::awaitable<common::Result<void>> check(const SessionOptions&) {
    co_return common::Result<void>{};
  }
};

}  // namespace tarnel::agent::sessions
