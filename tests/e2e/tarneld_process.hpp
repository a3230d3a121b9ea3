#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace tarnel::test {

// `tarneld` started by a test on its own VM root, its log lines in a file. Dropping it stops a
// daemon that is still running with SIGTERM (SIGKILL when that does not end it) and reaps it.
class TarneldProcess {
 public:
  TarneldProcess(const std::filesystem::path& vm_root, const std::filesystem::path& log_file);
  TarneldProcess(const TarneldProcess&) = delete;
  TarneldProcess& operator=(const TarneldProcess&) = delete;
  ~TarneldProcess();

  pid_t pid() const { return pid_; }
  void signal(int number);
  // The exit status (128 plus the signal's number for a killed daemon), or nothing when the
  // daemon is still running after `limit`.
  std::optional<int> wait_exit(std::chrono::seconds limit);
  std::string log() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path log_file_;
};

}  // namespace tarnel::test
