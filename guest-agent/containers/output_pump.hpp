#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/durable_file.hpp"
#include "common/error.hpp"
#include "guest-agent/containers/output_sink.hpp"

namespace tarnel::agent {

// A named pipe that a task's output is written to, and the stream name it carries.
struct OutputPipe {
  std::filesystem::path path;
  std::string stream;
};

// Makes the named pipe (mode 0600) unless it exists.
common::Result<void> make_pipe(const std::filesystem::path& path);

// Reads the output pipes of a task on a thread of its own and hands the bytes to a sink. The
// pipes are opened for reading before the task starts writing, so that containerd's shim never
// waits for a reader. When every writer of a pipe has gone (the process ended), a `lasting`
// pump opens it afresh for the next process (a restart); a one-shot pump is done with it.
class OutputPump {
 public:
  static common::Result<std::unique_ptr<OutputPump>> start(std::vector<OutputPipe> pipes,
                                                           std::shared_ptr<OutputSink> sink,
                                                           bool lasting);
  ~OutputPump();  // stops reading and waits for the thread

  // For one-shot pumps: waits until every pipe has ended, at most `limit`; true when they did.
  bool wait_ended(std::chrono::milliseconds limit);

 private:
  OutputPump() = default;
  void run(std::stop_token stop);

  struct Source {
    OutputPipe pipe;
    int fd = -1;
  };
  std::vector<Source> sources_;
  std::shared_ptr<OutputSink> sink_;
  bool lasting_ = false;
  // Written to wake the thread at once when it is asked to stop.
  common::File wake_;
  std::mutex mutex_;
  std::condition_variable ended_signal_;
  bool ended_ = false;
  std::jthread thread_;
};

}  // namespace tarnel::agent
