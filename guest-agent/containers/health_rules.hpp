#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "guest-agent/containers/container_record.hpp"

namespace tarnel::agent {

// A container's health check with the defaults filled in.
struct HealthPlan {
  std::vector<std::string> argv;  // what runs in the container
  std::chrono::nanoseconds interval;
  std::chrono::nanoseconds timeout;
  std::chrono::nanoseconds start_period;
  std::int64_t retries;
};

// Empty when the container has no check to run (none, an empty test, or "NONE").
std::optional<HealthPlan> health_plan(const CreateOptions& options);

// Whether a probe is due `now` for a container started at `started` whose last probe began at
// `last_probe` (0 for none); all in nanoseconds since the epoch.
bool probe_due(const HealthPlan& plan, std::int64_t started, std::int64_t last_probe,
               std::int64_t now);

// Counts one probe's outcome into the record; true when the health status changed.
bool record_probe(ContainerRecord& record, const HealthPlan& plan, bool passed);

}  // namespace tarnel::agent
