#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarnel::common {

struct SpawnOptions {
  // argv[0] is the program; a name without a slash is looked up in PATH.
  std::vector<std::string> argv;
  // Extra NAME=value entries on top of (or replacing) the inherited environment.
  std::vector<std::string> env;
  // Names removed from the inherited environment.
  std::vector<std::string> unset_env;
  std::optional<std::filesystem::path> working_directory;
  bool pipe_stdin = false;      // otherwise /dev/null
  bool pipe_stdout = false;     // otherwise inherited, or /dev/null with discard_stdout
  bool discard_stdout = false;  // when not piped
  bool pipe_stderr = false;     // otherwise inherited
};

// A child process in a process group of its own. Destroying a Child that has not been waited
// for kills the whole group with SIGKILL and returns at once; the process is reaped on the
// executor as soon as it has exited, so abandoning an operation leaves neither a process nor a
// zombie behind, and never holds up the thread that dropped it.
class Child {
 public:
  static Result<Child> spawn(const boost::asio::any_io_executor& executor,
                             const SpawnOptions& options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }

  // Pipe ends; open only when requested in SpawnOptions. Close stdin_pipe() to send EOF.
  boost::asio::posix::stream_descriptor& stdin_pipe() { return stdin_; }
  boost::asio::posix::stream_descriptor& stdout_pipe() { return stdout_; }
  boost::asio::posix::stream_descriptor& stderr_pipe() { return stderr_; }

  // Waits for the process to end and reaps it. The status is the exit code, or 128 plus the
  // signal number for a process ended by a signal.
  boost::asio::awaitable<Result<int>> wait();
  // The same with waitpid's status word, for callers that tell an exit from a signal.
  boost::asio::awaitable<Result<int>> wait_status();

  // SIGKILL to the process group. The process is reaped by wait(), or after the Child is
  // dropped. Safe to call more than once.
  void kill();

 private:
  Child(pid_t pid, int exit_fd, boost::asio::posix::stream_descriptor in,
        boost::asio::posix::stream_descriptor out, boost::asio::posix::stream_descriptor err);
  // Kills the group and leaves the reaping to the executor.
  void abandon();

  pid_t pid_ = -1;
  bool reaped_ = true;
  // Becomes readable when the process exits.
  boost::asio::posix::stream_descriptor exit_watch_;
  boost::asio::posix::stream_descriptor stdin_;
  boost::asio::posix::stream_descriptor stdout_;
  boost::asio::posix::stream_descriptor stderr_;
};

struct CompletedProcess {
  int status = 0;  // as Child::wait
  std::string stdout_text;
  std::string stderr_text;
};

// Runs a program to completion with piped output, feeding `input` to its stdin. Past
// `time_limit` the process group is killed and the result is an error naming the program.
boost::asio::awaitable<Result<CompletedProcess>> run_program(std::vector<std::string> argv,
                                                             std::chrono::milliseconds time_limit,
                                                             std::string input = {});
// The same with an environment and working directory of the caller's; the three standard
// streams are always piped.
boost::asio::awaitable<Result<CompletedProcess>> run_program(SpawnOptions options,
                                                             std::chrono::milliseconds time_limit,
                                                             std::string input = {});

// run_program for code that runs on a worker thread and may block: the program runs to its end
// on an event loop of the calling thread's own.
Result<CompletedProcess> run_program_blocking(SpawnOptions options,
                                              std::chrono::milliseconds time_limit,
                                              std::string input = {});

}  // namespace tarnel::common
