#include "guest-agent/containers/output_pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace tarnel::agent {
namespace {

// Opened without waiting for a writer. Until a writer has come and gone the pipe never reports
// a hang-up, so "ended" means a process wrote (or could have) and is gone.
int open_for_reading(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

}  // namespace

common::Result<void> make_pipe(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    return std::unexpected(common::Error::last_os_error("creating " + path.string()));
  }
  return {};
}

common::Result<std::unique_ptr<OutputPump>> OutputPump::start(std::vector<OutputPipe> pipes,
                                                              std::shared_ptr<OutputSink> sink,
                                                              bool lasting) {
  std::unique_ptr<OutputPump> pump(new OutputPump);
  pump->sink_ = std::move(sink);
  pump->lasting_ = lasting;
  pump->wake_ = common::File(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!pump->wake_) return std::unexpected(common::Error::last_os_error("making an eventfd"));
  for (auto& pipe : pipes) {
    if (auto made = make_pipe(pipe.path); !made) return std::unexpected(made.error());
    const int fd = open_for_reading(pipe.path);
    if (fd < 0)
      return std::unexpected(common::Error::last_os_error("opening " + pipe.path.string()));
    pump->sources_.push_back({std::move(pipe), fd});
  }
  pump->thread_ = std::jthread([raw = pump.get()](std::stop_token stop) { raw->run(stop); });
  return pump;
}

OutputPump::~OutputPump() {
  thread_.request_stop();
  const std::uint64_t one = 1;
  if (wake_) (void)::write(wake_.fd(), &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  for (auto& source : sources_) {
    if (source.fd >= 0) ::close(source.fd);
  }
}

bool OutputPump::wait_ended(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_signal_.wait_for(lock, limit, [this] { return ended_; });
}

void OutputPump::run(std::stop_token stop) {
  std::array<char, 16384> buffer;
  while (!stop.stop_requested()) {
    std::vector<pollfd> polled{{wake_.fd(), POLLIN, 0}};
    std::vector<Source*> owners{nullptr};
    for (auto& source : sources_) {
      if (source.fd < 0) continue;
      polled.push_back({source.fd, POLLIN, 0});
      owners.push_back(&source);
    }
    if (polled.size() == 1) break;
    if (::poll(polled.data(), polled.size(), -1) <= 0) continue;
    if (polled[0].revents != 0) break;
    for (std::size_t i = 1; i < polled.size(); ++i) {
      if (polled[i].revents == 0) continue;
      Source& source = *owners[i];
      bool hung_up = false;
      for (;;) {
        const ssize_t got = ::read(source.fd, buffer.data(), buffer.size());
        if (got > 0) {
          sink_->write(source.pipe.stream,
                       std::string_view(buffer.data(), static_cast<std::size_t>(got)));
          continue;
        }
        hung_up = got == 0;
        break;
      }
      if (!hung_up) continue;
      ::close(source.fd);
      source.fd = -1;
      if (!lasting_) continue;
      if (&source == &sources_.front()) sink_->finish();
      source.fd = open_for_reading(source.pipe.path);
    }
  }
  std::lock_guard lock(mutex_);
  ended_ = true;
  ended_signal_.notify_all();
}

}  // namespace tarnel::agent
