#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace tarnel::agent {

// Containers removed lately, so that a wait for a removal learns of it after the fact: kept
// 10 minutes, at most the 1,024 latest. Safe to use from any thread.
class RemovalHistory {
 public:
  using Clock = std::chrono::steady_clock;

  void note(const std::string& id, const std::string& name, std::int64_t exit_code,
            Clock::time_point now = Clock::now());
  // The exit code noted at the removal of the container of this id or name.
  std::optional<std::int64_t> find(const std::string& id_or_name) const;
  // Forgets what is older than 10 minutes.
  void prune(Clock::time_point now = Clock::now());

 private:
  struct Removal {
    std::string id;
    std::string name;
    std::int64_t exit_code;
    Clock::time_point when;
  };
  mutable std::mutex mutex_;
  std::deque<Removal> removals_;  // oldest first
};

}  // namespace tarnel::agent
