#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>

#include "common/durable_file.hpp"
#include "guest-agent/containers/main_process.hpp"
#include "guest-agent/containers/sessions/session_hub.hpp"

namespace tarnel::agent {

// Where sessions attach to a container's main process: the hub of its current run, or of the
// next run while the container is not running, since a client may attach before it starts.
// The container's output reader feeds the current run's hub and says when that output has
// ended; the hub then finishes with the run's exit status. Safe to use from any thread.
class AttachPoint {
 public:
  // The status of the run that has just ended; blocks until it is known or `stop` is requested.
  using ExitLookup = std::function<int(std::stop_token stop)>;
  // Makes the process face of the next run.
  using ProcessMaker = std::function<std::shared_ptr<MainProcess>()>;

  AttachPoint(bool tty, ProcessMaker make_process, ExitLookup exit_of_run);
  ~AttachPoint();  // gives up waiting for slow subscribers

  std::shared_ptr<sessions::SessionHub> hub();
  // A run has started, with its input (see MainProcess::begin).
  void begin(common::File input);
  // Output of the current run, handed on to its subscribers; waits while one of them is slow.
  void publish(StdStream stream, std::string_view bytes);
  // The current run's output is complete: its hub finishes once the exit status is known, and
  // a fresh hub waits for the next run.
  void end();
  // The container is gone: the current hub finishes with `exit_code` at once.
  void close(int exit_code);
  // Ends every wait for slow subscribers, before the reader that feeds this goes away.
  void abandon() { stop_.request_stop(); }

 private:
  struct Run {
    std::shared_ptr<MainProcess> process;
    std::shared_ptr<sessions::SessionHub> hub;
    bool began = false;
  };
  Run fresh_run() const;
  // Finishes a run's hub on a thread of its own, once the lookup has given its status.
  void finish_in_background(std::shared_ptr<sessions::SessionHub> hub);

  const bool tty_;
  const ProcessMaker make_process_;
  const ExitLookup exit_of_run_;
  std::stop_source stop_;
  std::mutex mutex_;
  Run current_;
  std::jthread finisher_;
};

}  // namespace tarnel::agent
