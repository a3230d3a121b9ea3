#pragma once

#include <boost/asio/awaitable.hpp>

#include "guest-agent/containers/container_runtime.hpp"
#include "guest-agent/engine.hpp"

namespace tarnel::agent {

// The runtime's reconciliation pass under the runtime lock: at once, then every 2 seconds, and
// as soon as a container's main process has exited, so that its restart, its removal or a wait
// for either does not wait for the next turn. Runs until cancelled.
boost::asio::awaitable<void> reconcile_forever(Engine& engine, ContainerRuntime& runtime);

}  // namespace tarnel::agent
