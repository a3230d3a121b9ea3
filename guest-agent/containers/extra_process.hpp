#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "common/error.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containers/output_sink.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {

// One more process in a running container's task (exec, health probes).
struct ExtraProcess {
  std::string container_id;
  nlohmann::json process;  // its OCI process spec (exec_process_spec)
  std::string stdin_data;  // fed to it, then end of input
  std::optional<std::chrono::milliseconds> time_limit;
};

// Runs the process to its end and returns its exit status; its output goes to `sink` as it
// comes. Its pipes live in `work_dir` (made and removed here). Past the time limit, or once
// `stop` is requested, the process is killed and the result is an error. Blocks.
common::Result<std::int64_t> run_extra_process(const containerd::Client& client,
                                               const std::filesystem::path& work_dir,
                                               const ExtraProcess& request,
                                               std::shared_ptr<OutputSink> sink,
                                               std::stop_token stop = {});

}  // namespace tarnel::agent
