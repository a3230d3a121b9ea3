#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/change_signal.hpp"
#include "common/durable_file.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containers/sessions/process_status.hpp"
#include "guest-agent/containers/sessions/session_process.hpp"
#include "guest-agent/engine.hpp"

namespace tarnel::agent {

// A new process in a running container, for a session. It is made registered with containerd
// and with its pipes open for reading (containerd's shim opens them for writing when the process
// starts and waits for a reader); start() runs it. Its output is read through Asio; its exit is
// looked up whenever the runtime hears of an exit, so that no thread or worker waits for it.
// Dropping it removes the process's record and pipes (in the background), so it must outlive
// the process's run, unless it kills the process first.
class ExecSession final : public sessions::SessionProcess {
 public:
  struct Made {
    std::string container_id;
    std::string exec_id;
    std::filesystem::path dir;  // its pipes
    bool tty = false;
    bool takes_input = false;
    common::File out;
    common::File err;  // none with a terminal
    // Whether a process still running when the session goes is killed (a command run on the
    // agent's behalf) or left to run (a client's exec).
    bool kill_when_dropped = false;
    std::string program;  // its first word, which a failed start names when it is missing
  };
  // `exits` is notified when a process in a container exits; it outlives the session.
  ExecSession(containerd::Client client, Engine::Workers workers, common::ChangeSignal& exits,
              Made made);
  ~ExecSession() override;

  // Starts the process, then takes its pipes onto the caller's executor.
  boost::asio::awaitable<common::Result<void>> start();
  std::shared_ptr<const sessions::ProcessStatus> status() const { return status_; }

  boost::asio::awaitable<common::Result<void>> write_stdin(std::string_view bytes) override;
  boost::asio::awaitable<common::Result<void>> close_stdin() override;
  boost::asio::awaitable<common::Result<void>> resize(std::uint16_t width,
                                                      std::uint16_t height) override;
  boost::asio::posix::stream_descriptor* output(StdStream stream) override;
  boost::asio::awaitable<common::Result<int>> wait() override;

 private:
  const containerd::Client client_;
  const Engine::Workers workers_;
  common::ChangeSignal& exits_;
  Made made_;
  bool started_ = false;
  std::shared_ptr<sessions::ProcessStatus> status_ = std::make_shared<sessions::ProcessStatus>();
  std::optional<boost::asio::posix::stream_descriptor> out_;
  std::optional<boost::asio::posix::stream_descriptor> err_;
  std::optional<boost::asio::posix::stream_descriptor> in_;
};

}  // namespace tarnel::agent
