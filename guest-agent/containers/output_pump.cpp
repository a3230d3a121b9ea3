#include "guest-agent/containers/output_pump.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/durable_file.hpp"
#include "common/log.hpp"
#include "guest-agent/containers/logs/log_writer.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;

// Opened without waiting for a writer. Until a writer has come and gone the pipe never reports
// a hang-up, so "ended" means a process wrote (or could have) and is gone.
common::Result<common::File> open_for_reading(const std::filesystem::path& path) {
  common::File reader(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!reader) return std::unexpected(common::Error::last_os_error("opening " + path.string()));
  return reader;
}

// Whether the pipe holds output or its writer has come and gone. The event loop may report a
// descriptor ready for a readiness meant for an earlier descriptor of the same number; a read
// before any writer came would then take the empty pipe for the end of a run.
bool has_news(int fd) {
  pollfd pipe{fd, POLLIN, 0};
  return ::poll(&pipe, 1, 0) > 0 && (pipe.revents & (POLLIN | POLLHUP)) != 0;
}

// One pipe, run after run; `ends_runs` for the pipe whose end ends a run's output.
asio::awaitable<void> read_runs(common::File reader, OutputPipe pipe,
                                std::shared_ptr<logs::LogFile> log,
                                std::shared_ptr<AttachPoint> attached, bool ends_runs) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    asio::posix::stream_descriptor source(executor, reader.release());
    // A read before the first writer has come would find the end of the output at once; the
    // pipe becomes readable only once one has written or come and gone.
    do {
      co_await source.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    } while (!has_news(source.native_handle()));
    co_await logs::copy_to_log(source, pipe.stream, *log, attached.get());
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
    if (ends_runs) {
      log->finish();
      attached->end();
    }
    auto reopened = open_for_reading(pipe.path);
    if (!reopened) {
      common::log::warn("tarnel_agent::containers", "reading a container's output failed",
                        {{"error", reopened.error().message()}});
      co_return;
    }
    reader = std::move(*reopened);
  }
}

}  // namespace

common::Result<void> make_pipe(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST) {
    return std::unexpected(common::Error::last_os_error("creating " + path.string()));
  }
  return {};
}

common::Result<OutputPump> OutputPump::start(const asio::any_io_executor& executor,
                                             std::vector<OutputPipe> pipes,
                                             std::shared_ptr<logs::LogFile> log,
                                             std::shared_ptr<AttachPoint> attached) {
  std::vector<common::File> readers;
  for (const auto& pipe : pipes) {
    if (auto made = make_pipe(pipe.path); !made) return std::unexpected(made.error());
    auto reader = open_for_reading(pipe.path);
    if (!reader) return std::unexpected(reader.error());
    readers.push_back(std::move(*reader));
  }
  OutputPump pump;
  for (std::size_t i = 0; i < pipes.size(); ++i) {
    pump.readers_.push_back(
        common::Task::spawn(executor, "container output",
                            read_runs(std::move(readers[i]), pipes[i], log, attached, i == 0)));
  }
  return pump;
}

}  // namespace tarnel::agent
