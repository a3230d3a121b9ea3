#include "guest-agent/containers/exec_session.hpp"

#include <fcntl.h>
#include <github.com/containerd/containerd/api/types/task/task.pb.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/blocking.hpp"
#include "guest-agent/containerd/tasks.hpp"

namespace tarnel::agent {

namespace asio = boost::asio;
namespace tasks = containerd::tasks;
using common::fail;
using common::Result;

namespace {

// An exit that went unheard (containerd restarting) is found this much later.
constexpr auto exit_recheck = std::chrono::seconds(2);

// What containerd says of a process at one moment.
struct ProcessState {
  bool gone = false;  // with its container's task, and its status with it
  std::optional<int> exit_code;
};

Result<ProcessState> state_of(const containerd::Client& client, const std::string& id,
                              const std::string& exec_id) {
  auto process = tasks::get(client, id, exec_id);
  if (!process) return std::unexpected(process.error());
  if (!*process) return ProcessState{.gone = true, .exit_code = std::nullopt};
  if ((*process)->status() != ::containerd::v1::types::Status::STOPPED) return ProcessState{};
  return ProcessState{.gone = false, .exit_code = static_cast<int>((*process)->exit_status())};
}

}  // namespace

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
  asio::post(workers_,
             [client = client_, id = made_.container_id, exec_id = made_.exec_id, dir = made_.dir] {
               (void)tasks::remove_process(client, id, exec_id);
               std::error_code ignored;
               std::filesystem::remove_all(dir, ignored);
             });
}

asio::awaitable<Result<void>> ExecSession::start() {
  auto call = [client = client_, id = made_.container_id, exec_id = made_.exec_id] {
    return tasks::start(client, id, exec_id);
  };
  auto pid = co_await common::on_workers(workers_, std::move(call));
  if (!pid) co_return std::unexpected(pid.error());
  status_->started(*pid);

  const auto executor = co_await asio::this_coro::executor;
  // The shim has opened every pipe by now: reading finds a writer, and the input a reader.
  out_.emplace(executor, made_.out.release());
  if (made_.err) err_.emplace(executor, made_.err.release());
  if (made_.takes_input) {
    const auto input = made_.dir / "stdin";
    const int fd = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) in_.emplace(executor, fd);
  }
  started_ = true;
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ExecSession::write_stdin(std::string_view bytes) {
  if (!in_ || !in_->is_open()) co_return fail("process input is closed");
  auto [error, written] =
      co_await asio::async_write(*in_, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail("writing the process's input: " + error.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> ExecSession::close_stdin() {
  // A terminal has no end of input of its own: its end-of-file character stands for it.
  if (made_.tty) co_return co_await write_stdin("\x04");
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
  auto& source = stream == StdStream::out ? out_ : err_;
  return source ? &*source : nullptr;
}

asio::awaitable<Result<int>> ExecSession::wait() {
  if (!started_) co_return fail("process did not start");
  for (;;) {
    if (const auto code = status_->exit_code()) co_return *code;
    const auto seen = exits_.generation();
    auto look = [client = client_, id = made_.container_id, exec_id = made_.exec_id] {
      return state_of(client, id, exec_id);
    };
    auto state = co_await common::on_workers(workers_, std::move(look));
    if (!state) co_return std::unexpected(state.error());
    if (state->gone) co_return fail("process " + made_.exec_id + " is gone");
    if (state->exit_code) {
      status_->exited(*state->exit_code);
      continue;
    }
    co_await exits_.wait_after(seen, exit_recheck);
  }
}

}  // namespace tarnel::agent
