#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/task_group.hpp"
#include "guest-agent/containers/container_runtime.hpp"
#include "guest-agent/containers/sessions/session_targets.hpp"
#include "guest-agent/engine.hpp"

namespace tarnel::agent {

// Sessions over the runtime's containers: attaching to a container's main process, or a new
// process in a running container whose output is read here until it has exited.
class RuntimeSessions final : public sessions::SessionTargets {
 public:
  RuntimeSessions(Engine& engine, ContainerRuntime& runtime) : engine_(engine), runtime_(runtime) {}

  boost::asio::awaitable<common::Result<sessions::SessionTarget>> open(
      const sessions::SessionOptions& options) override;
  boost::asio::awaitable<common::Result<void>> check(
      const sessions::SessionOptions& options) override;

  // Ends the reading of processes that still run (the agent is stopping).
  boost::asio::awaitable<void> stop();

 private:
  Engine& engine_;
  ContainerRuntime& runtime_;
  common::TaskGroup outputs_;
};

}  // namespace tarnel::agent
