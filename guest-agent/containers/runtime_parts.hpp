#pragma once

// Pieces shared by the files that make up ContainerRuntime; not for other users.

// Every file of the runtime reads a task's state (Loaded::task holds one).
#include <github.com/containerd/containerd/api/types/task/task.pb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/containerd/containers.hpp"
#include "guest-agent/containerd/tasks.hpp"
#include "guest-agent/containers/container_runtime.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

inline constexpr std::string_view runtime_log_target = "tarnel_agent::containers";
inline constexpr const char* snapshotter_name = "overlayfs";
inline constexpr const char* runc_runtime = "io.containerd.runc.v2";
inline constexpr const char* spec_type = "types.containerd.io/opencontainers/runtime-spec/1/Spec";
inline constexpr const char* name_label = "tarnel.name";

struct ContainerRuntime::Loaded {
  ContainerRecord record;
  nlohmann::json spec;  // as containerd holds it; an empty object when it has none
  std::optional<containerd::tasks::Process> task;
};

nlohmann::json parse_spec(const containerd::containers::Container& container);
// "running", "paused", "exited" (stopped), "created", ...
std::string task_state(const containerd::tasks::Process& task);
std::int64_t nanos_of(const google::protobuf::Timestamp& time);
// The task's resource figures, decoded from their type-tagged envelope.
common::Result<nlohmann::json> decode_metrics(const google::protobuf::Any& metrics);
// Running, paused or pausing: a process that has not ended.
bool is_live(const std::optional<containerd::tasks::Process>& task);
// True when the lookup found no task, or a task whose process has ended.
bool has_ended(const common::Result<std::optional<containerd::tasks::Process>>& task);
// Asks a live task's process to end: SIGTERM, and a thaw, as a frozen process cannot act on its
// signal.
common::Result<void> ask_to_end(const containerd::Client& client, const std::string& id,
                                const containerd::tasks::Process& task);
// The number of a signal container.kill accepts; an empty name is SIGKILL.
common::Result<int> signal_number(const std::string& name);

}  // namespace tarnel::agent
