#pragma once

#include <cstdint>
#include <string>

#include "common/error.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containerd/snapshots.hpp"
#include "guest-agent/containers/user_lookup.hpp"

namespace tarnel::agent {

// Who a container's main process runs as, settled from the container's own account files each
// time it starts (a run before may have changed them): the process's user and groups in the
// container's spec, and HOME when its environment has none.
common::Result<void> settle_process_user(const containerd::Client& client, const std::string& id,
                                         const std::string& user,
                                         const containerd::snapshots::Mounts& rootfs);

// `user` for a new process in a running container whose main process is `pid`, looked up in
// the files the container sees.
common::Result<ProcessUser> running_container_user(std::uint32_t pid, const std::string& user);

}  // namespace tarnel::agent
