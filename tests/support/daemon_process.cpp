/*
 * Starts a long-running child with piped stdout and stderr and serves it on a private io_context
 * run by one thread, runner_. Three detached coroutines share that context. Two relay() copies,
 * one per pipe, append lines to the log and settle ready_ on the first line containing
 * ready_text_. watch_exit() settles ready_ with a failure if the child exits first, then fulfils
 * exited_. start() waits on ready_ up to the time limit; stop() signals the child and waits on
 * exited_ before stopping the context and joining the thread.
 */
#include "tests/support/daemon_process.hpp"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <istream>

namespace tarnel::test {
namespace asio = boost::asio;

common::Result<std::unique_ptr<DaemonProcess>> DaemonProcess::start(
    std::vector<std::string> argv, std::filesystem::path log_file, std::string ready_text,
    std::chrono::milliseconds time_limit) {
  std::unique_ptr<DaemonProcess> daemon(new DaemonProcess);
  daemon->log_file_ = std::move(log_file);
  daemon->ready_text_ = std::move(ready_text);
  common::SpawnOptions options;
  options.argv = argv;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  auto child = common::Child::spawn(daemon->context_.get_executor(), options);
  if (!child) return std::unexpected(child.error());
  daemon->pid_ = child->pid();
  daemon->child_.emplace(std::move(*child));
  daemon->exited_future_ = daemon->exited_.get_future();

  // Opened for appending, so a restart adds to the earlier log. Both relays share it.
  auto log = std::make_shared<std::ofstream>(daemon->log_file_, std::ios::app);
  // The coroutines keep this raw pointer; the object lives in a unique_ptr, so its address does
  // not change when start() returns it.
  auto* self = daemon.get();
  asio::co_spawn(self->context_, self->relay(self->child_->stdout_pipe(), log), asio::detached);
  asio::co_spawn(self->context_, self->relay(self->child_->stderr_pipe(), log), asio::detached);
  const auto program = argv.front();
  asio::co_spawn(self->context_, self->watch_exit(program), asio::detached);
  auto ready = self->ready_.get_future();
  // One thread runs the context, so the relays and watch_exit never run at once and ready_settled_
  // needs no lock.
  self->runner_ = std::thread([self] { self->context_.run(); });

  // On timeout or an early exit, returning the error drops the unique_ptr, whose destructor stops
  // the child. For example, a 30000 ms limit gives "<program> was not ready within 30000 ms; see
  // <log>".
  if (ready.wait_for(time_limit) != std::future_status::ready) {
    return common::fail(program + " was not ready within " + std::to_string(time_limit.count()) +
                        " ms; see " + self->log_file_.string());
  }
  if (auto outcome = ready.get(); !outcome) {
    return common::fail(outcome.error().message() + "; see " + self->log_file_.string());
  }
  return daemon;
}

// Both output streams go line by line to the log; the first line holding the ready text settles
// start().
asio::awaitable<void> DaemonProcess::relay(asio::posix::stream_descriptor& pipe,
                                           std::shared_ptr<std::ofstream> log) {
  asio::streambuf buffer;
  for (;;) {
    auto [error, n] =
        co_await asio::async_read_until(pipe, buffer, '\n', asio::as_tuple(asio::use_awaitable));
    // End of file or any read error ends the relay; a final fragment with no newline stays in the
    // buffer and is never logged.
    if (error) co_return;
    // n counts through the newline, so the line keeps it; bytes after it stay in the buffer for
    // the next read.
    std::string line(asio::buffers_begin(buffer.data()),
                     asio::buffers_begin(buffer.data()) + static_cast<std::ptrdiff_t>(n));
    buffer.consume(n);
    *log << line << std::flush;
    // ready_settled_ keeps the promise from being set twice, by a later matching line or by
    // watch_exit.
    if (!ready_settled_ && line.find(ready_text_) != std::string::npos) {
      ready_settled_ = true;
      ready_.set_value({});
    }
  }
}

asio::awaitable<void> DaemonProcess::watch_exit(std::string program) {
  auto status = co_await child_->wait();
  if (!ready_settled_) {
    ready_settled_ = true;
    ready_.set_value(common::fail(program + " exited before it was ready (status " +
                                  (status ? std::to_string(*status) : status.error().message()) +
                                  ")"));
  }
  // Fulfilled whether or not the process became ready, so stop() can always wait for the exit.
  exited_.set_value();
}

void DaemonProcess::stop(std::chrono::milliseconds grace) {
  // runner_ is joinable only until the first stop() joins it, so a second stop(), or the
  // destructor after one, returns here.
  if (!runner_.joinable()) return;
  ::kill(pid_, SIGTERM);
  if (exited_future_.wait_for(grace) != std::future_status::ready) {
    ::kill(-pid_, SIGKILL);
    exited_future_.wait();
  }
  // Stopping the context abandons the relays once the child has exited.
  context_.stop();
  runner_.join();
}

DaemonProcess::~DaemonProcess() { stop(); }

}  // namespace tarnel::test
