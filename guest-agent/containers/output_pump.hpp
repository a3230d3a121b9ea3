#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "common/task.hpp"
#include "guest-agent/containers/attach_point.hpp"
#include "guest-agent/containers/logs/log_file.hpp"
#include "guest-agent/containers/logs/std_stream.hpp"

namespace tarnel::agent {

// A named pipe that a task's output is written to, and the stream it carries.
struct OutputPipe {
  std::filesystem::path path;
  StdStream stream;
};

// Makes the named pipe (mode 0600) unless it exists.
common::Result<void> make_pipe(const std::filesystem::path& path);

// Reads a container's output pipes into its log through Asio, each piece handed first to the
// sessions attached to the container. The pipes are opened for reading here, before the task
// starts writing, so that containerd's shim never waits for a reader. When every writer of a
// pipe has gone (the process ended), the pipe is opened afresh for the next run, and the end of
// the first pipe ends the run's output in the log and at the attach point. Dropping the pump
// stops reading.
class OutputPump {
 public:
  static common::Result<OutputPump> start(const boost::asio::any_io_executor& executor,
                                          std::vector<OutputPipe> pipes,
                                          std::shared_ptr<logs::LogFile> log,
                                          std::shared_ptr<AttachPoint> attached);

 private:
  OutputPump() = default;
  std::vector<common::Task> readers_;
};

}  // namespace tarnel::agent
