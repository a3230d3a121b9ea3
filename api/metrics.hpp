#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::api {

inline constexpr std::uint32_t metrics_version = 1;

// The guest's own figures, from its most recent fresh telemetry sample.
struct GuestMetrics {
  // Busy share over the last sampling interval, 0-100; empty until it can be computed.
  std::optional<double> cpu_usage_percent;
  std::uint64_t memory_used_bytes = 0;
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t disk_used_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t uptime_seconds = 0;
};

// The snapshot the daemon publishes and answers `vm.metrics` with.
struct Metrics {
  std::uint32_t version = metrics_version;
  std::string vm_name;
  std::string state;  // "starting", "running", "stopping" or "stopped"
  std::uint64_t sampled_at_unix_ms = 0;
  std::optional<std::uint64_t> guest_sample_age_ms;
  std::uint32_t cpu_limit = 0;
  std::uint64_t memory_limit_bytes = 0;
  std::uint64_t disk_capacity_bytes = 0;
  std::optional<std::uint64_t> host_disk_allocated_bytes;
  std::optional<GuestMetrics> guest;
};

// Members in record order; absent values and non-finite numbers as null. `indent` < 0 gives
// the compact wire form, otherwise pretty-printed with that many spaces per level.
std::string encode(const Metrics& metrics, int indent = -1);
common::Result<Metrics> decode_metrics(std::string_view line);

// Asks the daemon of `vm_root` for its metrics snapshot, all within 2 seconds.
boost::asio::awaitable<common::Result<Metrics>> query_metrics(std::filesystem::path vm_root);

}  // namespace tarnel::api
