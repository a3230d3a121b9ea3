#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "guest-agent/rpc/method_table.hpp"

namespace tarnel::agent {

inline constexpr const char* default_builder_log = "/var/log/tarnel-buildkit.log";

// What a person needs to see why the builder is down, and what fits one event line.
inline constexpr std::size_t builder_log_tail_bytes = 64 * 1024;

// The end of the builder's log: its last `limit` bytes from the start of a line, as UTF-8
// (invalid bytes replaced), without the final newline.
common::Result<std::string> builder_log_tail(const std::filesystem::path& log,
                                             std::size_t limit = builder_log_tail_bytes);

// system.builder_log: the end of BuildKit's log, for `tarnel system builder-log` on the host,
// which cannot open files inside the guest.
void add_builder_log(MethodTable& table);

}  // namespace tarnel::agent
