#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "guest-agent/containerd/client.hpp"

// Declared only: the generated message headers are heavy, so only the files that build a
// request or read a state include them.
namespace containerd::services::tasks::v1 {
class CreateTaskRequest;
class ExecProcessRequest;
}  // namespace containerd::services::tasks::v1
namespace containerd::v1::types {
class Process;
}
namespace google::protobuf {
class Any;
}

namespace tarnel::agent::containerd::tasks {

namespace api = ::containerd::services::tasks::v1;
// A task's or an exec'd process's state as containerd reports it.
using Process = ::containerd::v1::types::Process;

struct Exit {
  std::uint32_t status = 0;
  std::int64_t exited_at = 0;  // Unix seconds
};

// Creates the container's task (its init process, not yet started); returns its pid.
Result<std::uint32_t> create(const Client& client, const api::CreateTaskRequest& request);
// Starts the task (empty exec id) or an exec'd process; returns its pid.
Result<std::uint32_t> start(const Client& client, std::string_view container_id,
                            std::string_view exec_id = {});
// Adds a process to a running task; start it with start().
Result<void> exec(const Client& client, const api::ExecProcessRequest& request);
// Empty when the container has no task (or the process does not exist).
Result<std::optional<Process>> get(const Client& client, std::string_view container_id,
                                   std::string_view exec_id = {});
Result<std::vector<Process>> list(const Client& client);
// `all` signals every process of the task.
Result<void> kill(const Client& client, std::string_view container_id, std::uint32_t signal,
                  bool all = false, std::string_view exec_id = {});
// Deletes a stopped task; empty when there was none.
Result<std::optional<Exit>> remove(const Client& client, std::string_view container_id);
Result<std::optional<Exit>> remove_process(const Client& client, std::string_view container_id,
                                           std::string_view exec_id);
Result<void> pause(const Client& client, std::string_view container_id);
Result<void> resume(const Client& client, std::string_view container_id);
Result<void> resize(const Client& client, std::string_view container_id, std::string_view exec_id,
                    std::uint32_t width, std::uint32_t height);
Result<void> close_stdin(const Client& client, std::string_view container_id,
                         std::string_view exec_id = {});
// The task's resource figures in their type-tagged envelope (cgroups v1 or v2 metrics).
Result<google::protobuf::Any> metrics(const Client& client, std::string_view container_id);
// Blocks until the process exits, or fails once `stop` is requested.
Result<Exit> wait(const Client& client, std::string_view container_id,
                  std::string_view exec_id = {}, std::stop_token stop = {});

}  // namespace tarnel::agent::containerd::tasks
