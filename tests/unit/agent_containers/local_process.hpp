#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "guest-agent/containers/sessions/process_relay.hpp"
#include "guest-agent/containers/sessions/session_hub.hpp"
#include "guest-agent/containers/sessions/session_process.hpp"

namespace tarnel::test {

// A real process on this machine behind the session process face, as the container runtime
// gives one: with pipes, or on a pseudo-terminal of its own. It starts on start(), and is
// killed if it still runs when dropped.
class LocalProcess final : public agent::sessions::SessionProcess {
 public:
  LocalProcess(boost::asio::any_io_executor executor, std::vector<std::string> argv,
               std::vector<std::string> env, bool tty, std::uint16_t width, std::uint16_t height);
  ~LocalProcess() override;

  common::Result<void> start();

  boost::asio::awaitable<common::Result<void>> write_stdin(std::string_view bytes) override;
  boost::asio::awaitable<common::Result<void>> close_stdin() override;
  boost::asio::awaitable<common::Result<void>> resize(std::uint16_t width,
                                                      std::uint16_t height) override;
  boost::asio::posix::stream_descriptor* output(agent::StdStream stream) override;
  boost::asio::awaitable<common::Result<int>> wait() override;

 private:
  common::Result<void> start_on_terminal();

  boost::asio::any_io_executor executor_;
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  bool tty_;
  std::uint16_t width_;
  std::uint16_t height_;
  // With pipes.
  std::optional<common::Child> child_;
  // On a terminal: its controlling side, read and written through two descriptors.
  pid_t terminal_pid_ = -1;
  boost::asio::posix::stream_descriptor terminal_out_{executor_};
  boost::asio::posix::stream_descriptor terminal_in_{executor_};
};

// Pumps `process` into `hub`, keeping both alive for as long as it runs.
boost::asio::awaitable<void> pump_owned(std::shared_ptr<agent::sessions::SessionHub> hub,
                                        std::shared_ptr<LocalProcess> process);

}  // namespace tarnel::test
