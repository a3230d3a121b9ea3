/*
 * Runs one extra process inside a container through containerd's task calls: each blocking call
 * goes to the worker pool through common::on_workers, and the process's pipes are read and written
 * on the caller's executor. start() must come first. It records the pid, or a start-failure
 * status, in the shared ProcessStatus and opens the stdout, stderr and stdin pipes, and wait()
 * refuses until it has succeeded. wait() returns an exit code it has already recorded, and
 * otherwise waits on the exits signal. The destructor closes the pipes, then posts the process's
 * removal to the workers, along with a kill when one is asked for.
 */
#include "guest-agent/containers/exec_session.hpp"

#include <fcntl.h>
#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/blocking.hpp"
#include "guest-agent/containerd/tasks.hpp"
#include "guest-agent/containers/process_exit.hpp"
#include "guest-agent/containers/start_failure.hpp"

namespace tarnel::agent {

namespace asio = boost::asio;
namespace tasks = containerd::tasks;
using common::fail;
using common::Result;

ExecSession::ExecSession(containerd::Client client, Engine::Workers workers,
                         common::ChangeSignal& exits, Made made)
    : client_(std::move(client)),
      workers_(std::move(workers)),
      exits_(exits),
      made_(std::move(made)) {}

ExecSession::~ExecSession() {
  out_.reset();
  err_.reset();
  in_.reset();
  // Only a process that started, has no recorded exit code, and was made with kill_when_dropped is
  // killed; any other is only removed.
  const bool kill = made_.kill_when_dropped && started_ && !status_->exit_code();
  // The lambda captures its own copies of the client and identifiers, because the session is gone
  // by the time a worker runs it; failures of the kill, the removal and the directory deletion are
  // all ignored.
  asio::post(workers_, [client = client_, id = made_.container_id, exec_id = made_.exec_id,
                        dir = made_.dir, kill] {
    if (kill) (void)tasks::kill(client, id, SIGKILL, false, exec_id);
    (void)tasks::remove_process(client, id, exec_id);
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
}

asio::awaitable<Result<void>> ExecSession::start() {
  auto call = [client = client_, id = made_.container_id, exec_id = made_.exec_id] {
    return tasks::start(client, id, exec_id);
  };
  // tasks::start blocks, so it runs on the workers; its success value is the process's pid.
  auto pid = co_await common::on_workers(workers_, std::move(call));
  if (!pid) {
    // Never run, it has a status all the same, which the client reports as the command's.
    status_->exited(start_failure_status(pid.error().message(), made_.program, 126));
    co_return std::unexpected(pid.error());
  }
  status_->started(*pid);

  // The pipes are bound to the executor this coroutine runs on, so their reads and writes complete
  // there.
  const auto executor = co_await asio::this_coro::executor;
  // The shim has opened every pipe by now: reading finds a writer, and the input a reader.
  out_.emplace(executor, made_.out.release());
  if (made_.err) err_.emplace(executor, made_.err.release());
  if (made_.takes_input) {
    const auto input = made_.dir / "stdin";
    // A failed open is not an error here: in_ stays empty, and later writes report the input as
    // closed.
    const int fd = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) in_.emplace(executor, fd);
  }
  // Set only after every step above; after a failed start it stays false, so wait() refuses and
  // the destructor does not kill.
  started_ = true;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ExecSession::write_stdin(std::string_view bytes) {
  if (!in_ || !in_->is_open()) co_return fail("process input is closed");
  // async_write finishes only when every byte is written or an error occurs.
  auto [error, written] =
      co_await asio::async_write(*in_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail("writing the process's input: " + error.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ExecSession::close_stdin() {
  // A terminal has no end of input of its own: its end-of-file character stands for it.
  if (made_.tty) co_return co_await write_stdin("\x04");
  // Closing twice, or with no input pipe, succeeds without doing anything.
  if (!in_ || !in_->is_open()) co_return Result<void>{};
  in_->close();
  // The shim holds the pipe open for writing as well, until it is told to close it.
  auto call = [client = client_, id = made_.container_id, exec_id = made_.exec_id] {
    return tasks::close_stdin(client, id, exec_id);
  };
  co_return co_await common::on_workers(workers_, std::move(call));
}

asio::awaitable<Result<void>> ExecSession::resize(std::uint16_t width, std::uint16_t height) {
  auto call = [client = client_, id = made_.container_id, exec_id = made_.exec_id, width, height] {
    return tasks::resize(client, id, exec_id, width, height);
  };
  co_return co_await common::on_workers(workers_, std::move(call));
}

asio::posix::stream_descriptor* ExecSession::output(StdStream stream) {
  // Any stream other than out selects err; with a terminal err_ is empty and the result is null.
  auto& source = stream == StdStream::out ? out_ : err_;
  return source ? &*source : nullptr;
}

asio::awaitable<Result<int>> ExecSession::wait() {
  if (!started_) co_return fail("process did not start");
  // A second wait returns the code the first one recorded, without asking containerd again.
  if (const auto code = status_->exit_code()) co_return *code;
  // The result is an error, an empty optional when containerd no longer knows the process, or its
  // exit status.
  auto exit = co_await wait_for_exit(client_, workers_, exits_, made_.container_id, made_.exec_id);
  if (!exit) co_return std::unexpected(exit.error());
  if (!*exit) co_return fail("process " + made_.exec_id + " is gone");
  status_->exited(**exit);
  co_return **exit;
}

}  // namespace tarnel::agent
