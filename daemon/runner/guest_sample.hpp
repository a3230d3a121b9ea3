#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::daemon::runner {

// One line of the guest's telemetry, sent every 2 seconds.
struct GuestSample {
  std::uint32_t version = 0;
  std::optional<boost::asio::ip::address_v4> ipv4;  // of the guest's eth0
  std::string boot_id;
  std::uint64_t cpu_total = 0;  // clock ticks of the first eight CPU counters
  std::uint64_t cpu_idle = 0;   // idle plus iowait ticks
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_available_bytes = 0;
  std::uint64_t disk_total_bytes = 0;
  std::uint64_t disk_free_bytes = 0;
  std::uint64_t uptime_seconds = 0;
};

// One JSON object, white space after it and nothing else; unknown members are ignored. Checks
// the types only: whether the figures are believable is the sampler's question.
common::Result<GuestSample> decode_guest_sample(std::string_view line);

}  // namespace tarnel::daemon::runner
