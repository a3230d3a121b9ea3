#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "common/change_signal.hpp"
#include "common/error.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/engine.hpp"

namespace tarnel::agent {

// Waits until a process of a container's task has exited and returns its status; nothing when
// the process is gone (its task was deleted, and its status with it). The process is looked at
// again whenever `exits` is notified, so no worker or thread waits for it; `exec_id` is empty
// for the task's main process.
boost::asio::awaitable<common::Result<std::optional<int>>> wait_for_exit(
    containerd::Client client, Engine::Workers workers, common::ChangeSignal& exits,
    std::string container_id, std::string exec_id);

}  // namespace tarnel::agent
