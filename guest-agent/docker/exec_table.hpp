#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/containers/sessions/process_status.hpp"
#include "guest-agent/containers/sessions/session_hub.hpp"
#include "guest-agent/containers/sessions/session_options.hpp"

namespace tarnel::agent::docker {

// One exec instance: what to run, and what became of it once started.
struct ExecInstance {
  std::string id;
  sessions::SessionOptions options;  // the container's id and the process
  std::string detach_sequence;       // the bytes that detach a terminal's client
  std::chrono::steady_clock::time_point created;
  bool started = false;
  std::shared_ptr<sessions::SessionHub> hub;              // once started
  std::shared_ptr<const sessions::ProcessStatus> status;  // once started
  bool ended = false;  // its session is over, whatever became of the process
};

// The exec instances of the adapter, at most 1,024; those that are not running are forgotten an
// hour after their creation once room is needed. Thread-safe.
class ExecTable {
 public:
  static constexpr std::size_t limit = 1024;
  static constexpr auto retention = std::chrono::hours(1);

  // A new instance's id, or "Too many retained exec sessions".
  common::Result<std::string> add(sessions::SessionOptions options, std::string detach_sequence);
  // A copy of the instance, or nothing.
  std::optional<ExecInstance> find(const std::string& id) const;
  // Marks it started; false when it had been ("Exec instance has already started").
  bool claim_start(const std::string& id);
  void set_process(const std::string& id, std::shared_ptr<sessions::SessionHub> hub,
                   std::shared_ptr<const sessions::ProcessStatus> status);
  void set_ended(const std::string& id);

  static bool running(const ExecInstance& instance);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ExecInstance> instances_;
};

}  // namespace tarnel::agent::docker
