#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/metrics.hpp"
#include "common/error.hpp"
#include "daemon/runner/guest_sample.hpp"

namespace tarnel::daemon::runner {

using MonotonicTime = std::chrono::steady_clock::time_point;

// A sample older than this no longer describes the guest: its figures and its address are
// withdrawn, and no CPU share is computed against it.
inline constexpr std::chrono::seconds sample_freshness{6};

// The guest's side of the metrics: the last believable telemetry sample and the CPU share
// computed for it against the one before.
class Sampler {
 public:
  struct Accepted {
    GuestSample sample;
    MonotonicTime received;
    std::optional<double> cpu_usage_percent;

    api::GuestMetrics figures() const;
  };

  Sampler(std::uint64_t memory_limit_bytes, std::uint64_t disk_limit_bytes)
      : memory_limit_bytes_(memory_limit_bytes), disk_limit_bytes_(disk_limit_bytes) {}

  // Takes the sample unless a figure contradicts itself or the VM's caps ("invalid guest
  // metrics sample"), in which case nothing changes.
  common::Result<void> ingest(const GuestSample& sample, MonotonicTime received);

  const std::optional<Accepted>& last() const { return last_; }
  // The last accepted sample when it is at most sample_freshness old at `now`.
  const Accepted* fresh(MonotonicTime now) const;

 private:
  bool plausible(const GuestSample& sample) const;
  std::optional<double> cpu_share(const GuestSample& sample, MonotonicTime received) const;

  std::uint64_t memory_limit_bytes_;
  std::uint64_t disk_limit_bytes_;
  std::optional<Accepted> last_;
};

}  // namespace tarnel::daemon::runner
