/*
 * Gives sessions the main process of a container. begin, called when the run starts, stores the
 * input file under the mutex. input_stream waits on the change signal until begin has been seen,
 * then makes one Asio descriptor that every writer shares. Resizing, waiting and closing the
 * shim's end of the input go to containerd on the worker threads.
 */
#include "guest-agent/containers/main_process.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "common/blocking.hpp"
#include "guest-agent/containerd/tasks.hpp"
#include "guest-agent/containers/process_exit.hpp"

namespace tarnel::agent {

namespace asio = boost::asio;
namespace tasks = containerd::tasks;
using common::fail;
using common::Result;

namespace {
// The start is announced through the change signal; this is a bound on a missed one.
constexpr auto input_recheck = std::chrono::seconds(1);
}  // namespace

MainProcess::MainProcess(containerd::Client client, std::string container_id,
                         Engine::Workers workers, common::ChangeSignal& changes, bool tty)
    : client_(std::move(client)),
      container_id_(std::move(container_id)),
      workers_(std::move(workers)),
      changes_(changes),
      tty_(tty) {}

void MainProcess::begin(common::File input) {
  std::lock_guard lock(mutex_);
  began_ = true;
  pending_input_ = std::move(input);
}

bool MainProcess::began() {
  std::lock_guard lock(mutex_);
  return began_;
}

asio::awaitable<Result<asio::posix::stream_descriptor*>> MainProcess::input_stream() {
  for (;;) {
    // Taking the generation before the check lets wait_after see a start announced between the
    // check and the wait.
    const auto seen = changes_.generation();
    if (began()) break;
    co_await changes_.wait_after(seen, input_recheck);
  }
  const auto executor = co_await asio::this_coro::executor;
  std::lock_guard lock(mutex_);
  // Only the first writer after begin makes the descriptor, on its own executor, and
  // pending_input_ is left empty, so later writers reuse it. With no input file, or after
  // close_stdin has closed the descriptor, the call fails.
  if (!input_ && pending_input_) input_.emplace(executor, pending_input_.release());
  if (input_ && input_->is_open()) co_return &*input_;
  co_return fail("container input is closed");
}

asio::awaitable<Result<void>> MainProcess::write_stdin(std::string_view bytes) {
  auto input = co_await input_stream();
  if (!input) co_return std::unexpected(input.error());
  // async_write completes only when every byte is written or an error occurs.
  auto [error, written] =
      co_await asio::async_write(**input, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (error) co_return fail("writing the container's input: " + error.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> MainProcess::close_stdin() {
  // A terminal has no end of input of its own: its end-of-file character stands for it.
  if (tty_) co_return co_await write_stdin("\x04");
  auto input = co_await input_stream();
  if (!input) co_return std::unexpected(input.error());
  (*input)->close();
  // The shim holds the pipe open for writing as well, until it is told to close it.
  auto call = [client = client_, id = container_id_] { return tasks::close_stdin(client, id); };
  co_return co_await common::on_workers(workers_, std::move(call));
}

asio::awaitable<Result<void>> MainProcess::resize(std::uint16_t width, std::uint16_t height) {
  auto call = [client = client_, id = container_id_, width, height] {
    return tasks::resize(client, id, {}, width, height);
  };
  co_return co_await common::on_workers(workers_, std::move(call));
}

asio::awaitable<Result<int>> MainProcess::wait() {
  auto exit = co_await wait_for_exit(client_, workers_, changes_, container_id_, {});
  if (!exit) co_return std::unexpected(exit.error());
  // An empty exit means the container has no process to wait for, which is reported as an error
  // rather than a status.
  if (!*exit) co_return fail("container " + container_id_ + " has no process");
  co_return **exit;
}

}  // namespace tarnel::agent
