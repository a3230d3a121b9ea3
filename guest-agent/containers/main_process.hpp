#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>
#include <mutex>
#include <optional>
#include <string>

#include "common/change_signal.hpp"
#include "common/durable_file.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containers/sessions/session_process.hpp"
#include "guest-agent/engine.hpp"

namespace tarnel::agent {

// One run of a container's main process as sessions see it. Its input goes to the container's
// input pipe, which the agent holds open for the run, so that sessions may come and go without
// ending it; its terminal is resized through containerd. Its output reaches the hub through the
// container's log writer, not through output(). Clients attach before they start a container and
// send input at once: input that comes before the run waits for it.
class MainProcess final : public sessions::SessionProcess {
 public:
  // `changes` is notified when a container starts or a process in one exits; it outlives the
  // process face.
  MainProcess(containerd::Client client, std::string container_id, Engine::Workers workers,
              common::ChangeSignal& changes, bool tty);

  // The run has started; its input is written to `input` (none when the container takes no
  // input, or it could not be opened).
  void begin(common::File input);

  boost::asio::awaitable<common::Result<void>> write_stdin(std::string_view bytes) override;
  boost::asio::awaitable<common::Result<void>> close_stdin() override;
  boost::asio::awaitable<common::Result<void>> resize(std::uint16_t width,
                                                      std::uint16_t height) override;
  boost::asio::posix::stream_descriptor* output(StdStream) override { return nullptr; }
  boost::asio::awaitable<common::Result<int>> wait() override;

 private:
  // The input once the run has begun, made an Asio descriptor on the executor of the first
  // session that writes.
  boost::asio::awaitable<common::Result<boost::asio::posix::stream_descriptor*>> input_stream();
  bool began();

  const containerd::Client client_;
  const std::string container_id_;
  const Engine::Workers workers_;
  common::ChangeSignal& changes_;
  const bool tty_;
  std::mutex mutex_;
  bool began_ = false;
  common::File pending_input_;
  std::optional<boost::asio::posix::stream_descriptor> input_;
};

}  // namespace tarnel::agent
