#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "guest-agent/containers/logs/std_stream.hpp"

namespace tarnel::agent::logs {

// The most output bytes one record holds.
inline constexpr std::size_t max_record_bytes = 8192;

// One line of a container's log file: {"log","stream","time"}.
struct LogRecord {
  std::string log;
  StdStream stream = StdStream::out;
  std::string time;
};

// RFC 3339 in UTC with nanoseconds, trailing zeros of the fraction left out
// ("2026-12-13T07:12:22.1234Z", "2026-12-13T07:12:22Z").
std::string log_time(std::chrono::system_clock::time_point when);

// Cuts output as it was read into record texts of at most max_record_bytes, at a UTF-8
// character boundary when one is near. Records follow the reads, not lines: a burst of output
// makes few records, which keeps followers' queues short.
std::vector<std::string_view> cut_records(std::string_view output);

// The record as one JSON line with its line feed. Bytes that are not UTF-8 become U+FFFD.
std::string encode_log_line(const LogRecord& record);
// A line of the log file without its line feed; nothing when it is not a record.
std::optional<LogRecord> decode_log_line(std::string_view line);

}  // namespace tarnel::agent::logs
