#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/docker/filters.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::docker {

// What an event stream asks for: a time window in Unix nanoseconds and filters.
struct EventQuery {
  std::optional<std::int64_t> since;
  std::optional<std::int64_t> until;
  Filters filters;

  bool matches(const nlohmann::json& event) const;
};

// From the query members `since`, `until` (Unix seconds, with a fraction as Docker clients send
// it) and `filters` (keys label, type, event, container).
common::Result<EventQuery> parse_event_query(std::string_view since, std::string_view until,
                                             std::string_view filters);

// A time of the form "<seconds>" or "<seconds>.<fraction>" as Unix nanoseconds.
std::optional<std::int64_t> parse_unix_time(std::string_view text);

}  // namespace tarnel::agent::docker
