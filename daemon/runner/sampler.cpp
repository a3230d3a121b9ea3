/*
 * Turns decoded guest samples into the figures readers see. ingest drops a sample that fails
 * plausible, computes its CPU share against the sample it replaces, and then keeps it as the last.
 * fresh and figures read that last sample back, and both freshness and the share are measured from
 * the time each sample was received.
 */
#include "daemon/runner/sampler.hpp"

namespace tarnel::daemon::runner {

// These subtractions cannot wrap, because plausible admits only samples whose available and free
// figures are at most their totals.
api::GuestMetrics Sampler::Accepted::figures() const {
  return {
      .cpu_usage_percent = cpu_usage_percent,
      .memory_used_bytes = sample.memory_total_bytes - sample.memory_available_bytes,
      .memory_total_bytes = sample.memory_total_bytes,
      .disk_used_bytes = sample.disk_total_bytes - sample.disk_free_bytes,
      .disk_total_bytes = sample.disk_total_bytes,
      .uptime_seconds = sample.uptime_seconds,
  };
}

common::Result<void> Sampler::ingest(const GuestSample& sample, MonotonicTime received) {
  if (!plausible(sample)) return common::fail("invalid guest metrics sample");
  // The share is computed before last_ is overwritten, since it compares against the sample being
  // replaced.
  auto share = cpu_share(sample, received);
  last_ = Accepted{sample, received, share};
  return {};
}

const Sampler::Accepted* Sampler::fresh(MonotonicTime now) const {
  // A sample exactly sample_freshness old still counts as fresh; one tick older gives null.
  if (!last_ || now - last_->received > sample_freshness) return nullptr;
  return &*last_;
}

bool Sampler::plausible(const GuestSample& sample) const {
  return sample.version == 1 && !sample.boot_id.empty() && sample.boot_id.size() <= 64 &&
         sample.cpu_total >= sample.cpu_idle && sample.memory_total_bytes != 0 &&
         sample.memory_total_bytes <= memory_limit_bytes_ &&
         sample.memory_available_bytes <= sample.memory_total_bytes &&
         sample.disk_total_bytes != 0 && sample.disk_total_bytes <= disk_limit_bytes_ &&
         sample.disk_free_bytes <= sample.disk_total_bytes;
}

std::optional<double> Sampler::cpu_share(const GuestSample& sample, MonotonicTime received) const {
  // The first sample, or one with a different boot_id from the last, gets no share.
  if (!last_ || last_->sample.boot_id != sample.boot_id) return std::nullopt;
  if (received - last_->received > sample_freshness) return std::nullopt;
  const GuestSample& previous = last_->sample;
  // Counters that went backwards give no share rather than a wrapped difference.
  if (sample.cpu_total < previous.cpu_total || sample.cpu_idle < previous.cpu_idle) {
    return std::nullopt;
  }
  const std::uint64_t total = sample.cpu_total - previous.cpu_total;
  const std::uint64_t idle = sample.cpu_idle - previous.cpu_idle;
  // Example: previous total 1000 and idle 800, this one total 1200 and idle 900, give 200 ticks
  // with 100 idle, so 50 percent busy.
  if (total == 0 || idle > total) return std::nullopt;
  return static_cast<double>(total - idle) * 100.0 / static_cast<double>(total);
}

}  // namespace tarnel::daemon::runner
