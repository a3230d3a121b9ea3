#pragma once

#include <cstddef>
#include <string_view>

#include "guest-agent/containerd/client.hpp"

namespace tarnel::agent::containerd {

// Every ingest and lease the agent makes is named with this prefix, so that what an agent that
// died left behind can be told apart from what others keep in containerd.
inline constexpr std::string_view own_work_prefix = "tarnel-";

struct RemovedWork {
  std::size_t ingests = 0;
  std::size_t leases = 0;
};

// Aborts the ingests and deletes the leases that an earlier agent of this guest left behind when
// it was killed in the middle of a pull or a load: containerd keeps a partial blob until its
// ingest is aborted, and a lease (with everything it holds) for a day. Meant for start-up, when
// no transfer of ours can be running.
Result<RemovedWork> remove_interrupted_work(const Client& client);

}  // namespace tarnel::agent::containerd
