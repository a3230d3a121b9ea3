#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"

namespace tarnel::test {

// A long-running program a test starts (containerd, a registry): its output goes to a log file,
// start() returns once a line of its output contains the ready text, and the process is stopped
// with SIGTERM (then SIGKILL after the grace period) when the object goes away.
class DaemonProcess {
 public:
  static common::Result<std::unique_ptr<DaemonProcess>> start(
      std::vector<std::string> argv, std::filesystem::path log_file, std::string ready_text,
      std::chrono::milliseconds time_limit = std::chrono::seconds(30));

  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;
  ~DaemonProcess();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& log_file() const { return log_file_; }
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10));

 private:
  DaemonProcess() = default;
  boost::asio::awaitable<void> relay(boost::asio::posix::stream_descriptor& pipe,
                                     std::shared_ptr<std::ofstream> log);
  boost::asio::awaitable<void> watch_exit(std::string program);

  boost::asio::io_context context_;
  std::optional<common::Child> child_;
  pid_t pid_ = -1;
  std::filesystem::path log_file_;
  std::string ready_text_;
  std::promise<common::Result<void>> ready_;
  bool ready_settled_ = false;
  std::promise<void> exited_;
  std::future<void> exited_future_;
  std::thread runner_;
};

}  // namespace tarnel::test
