#pragma once

#include <cstdint>
#include <string>

#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// What a stats sample is rendered with besides the container's metrics.
struct StatsContext {
  std::string id;
  std::string name;  // with its leading "/"
  std::string read;  // the sample's time, RFC 3339 with nanoseconds
  std::uint64_t system_cpu_nanos = 0;
  std::int64_t online_cpus = 0;
  std::int64_t memory_total = 0;
};

// One sample of containerd's metrics (cgroup v1 or v2, numbers possibly as text) in Docker's
// stats shape, after `previous` (a rendered sample, or null for the first). A sample that
// already carries `cpu_stats` is passed on as it is.
nlohmann::json render_stats(const nlohmann::json& metrics, const StatsContext& context,
                            const nlohmann::json& previous);

}  // namespace tarnel::agent::docker
