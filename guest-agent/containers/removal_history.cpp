/*
 * Keeps a bounded, time-limited record of removed containers' exit codes, all behind one mutex.
 * note appends at the back and drops the oldest entries past 1,024. find searches from the newest,
 * so a reused name yields its latest removal. prune drops entries from the front while they are
 * older than 10 minutes.
 */
#include "guest-agent/containers/removal_history.hpp"

#include <algorithm>

namespace tarnel::agent {
namespace {

constexpr std::size_t max_removals = 1024;
constexpr auto keep_for = std::chrono::minutes(10);

}  // namespace

void RemovalHistory::note(const std::string& id, const std::string& name, std::int64_t exit_code,
                          Clock::time_point now) {
  std::lock_guard lock(mutex_);
  removals_.push_back({id, name, exit_code, now});
  while (removals_.size() > max_removals) removals_.pop_front();
}

std::optional<std::int64_t> RemovalHistory::find(const std::string& id_or_name) const {
  std::lock_guard lock(mutex_);
  const auto found = std::find_if(removals_.rbegin(), removals_.rend(), [&](const Removal& r) {
    return r.id == id_or_name || r.name == id_or_name;
  });
  if (found == removals_.rend()) return std::nullopt;
  return found->exit_code;
}

void RemovalHistory::prune(Clock::time_point now) {
  // Stops at the first entry young enough; this relies on the front being oldest, which holds
  // while note is given non-decreasing times.
  std::lock_guard lock(mutex_);
  while (!removals_.empty() && now - removals_.front().when > keep_for) removals_.pop_front();
}

}  // namespace tarnel::agent
