#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/durable_file.hpp"
#include "common/task_group.hpp"
#include "guest-agent/containers/logs/output_tap.hpp"
#include "guest-agent/containers/main_process.hpp"
#include "guest-agent/containers/sessions/session_hub.hpp"

namespace tarnel::agent {

// Where sessions attach to a container's main process: the hub of its current run, or of the
// next run while the container is not running, since a client may attach before it starts.
// The container's output reader feeds the current run's hub and says when that output has
// ended; the hub then finishes with the run's exit status. Safe to use from any thread; its
// waits run as coroutines on `executor`.
class AttachPoint final : public OutputTap {
 public:
  // The status of the run that has just ended, once it is known.
  using ExitLookup = std::function<boost::asio::awaitable<int>()>;
  // Makes the process face of the next run.
  using ProcessMaker = std::function<std::shared_ptr<MainProcess>()>;

  AttachPoint(boost::asio::any_io_executor executor, bool tty, ProcessMaker make_process,
              ExitLookup exit_of_run);

  std::shared_ptr<sessions::SessionHub> hub();
  // A run has started, with its input (see MainProcess::begin).
  void begin(common::File input);
  // Output of the current run, handed on to its subscribers; waits while one of them is slow.
  boost::asio::awaitable<void> publish(StdStream stream, std::string_view bytes) override;
  // The current run's output is complete: its hub finishes once the exit status is known, and
  // a fresh hub waits for the next run.
  void end();
  // The container is gone: the current hub finishes with `exit_code`.
  void close(int exit_code);
  // Gives up finishing the hubs of ended runs (their subscribers are slow, and the container's
  // output reader is going away).
  void abandon();

 private:
  struct Run {
    std::shared_ptr<MainProcess> process;
    std::shared_ptr<sessions::SessionHub> hub;
    bool began = false;
  };
  Run fresh_run() const;

  const boost::asio::any_io_executor executor_;
  const bool tty_;
  const ProcessMaker make_process_;
  const ExitLookup exit_of_run_;
  std::mutex mutex_;
  Run current_;
  // Each finishes the hub of a run that ended: runs that end in quick succession (a restart)
  // each have sessions waiting for their own exit.
  common::TaskGroup finishers_;
};

}  // namespace tarnel::agent
