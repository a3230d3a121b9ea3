#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace tarnel::agent::sessions {

// What is known of a process that a session started: its pid once it runs, its exit status
// once it has ended. Safe to use from any thread.
class ProcessStatus {
 public:
  void started(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    pid_ = pid;
  }
  void exited(int exit_code) {
    std::lock_guard lock(mutex_);
    exit_code_ = exit_code;
  }
  std::optional<std::uint32_t> pid() const {
    std::lock_guard lock(mutex_);
    return pid_;
  }
  std::optional<int> exit_code() const {
    std::lock_guard lock(mutex_);
    return exit_code_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::uint32_t> pid_;
  std::optional<int> exit_code_;
};

}  // namespace tarnel::agent::sessions
