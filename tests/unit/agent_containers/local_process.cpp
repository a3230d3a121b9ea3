/*
 * Runs a real local command for session tests behind the SessionProcess interface. start() picks
 * the path: with pipes it hands stdin, stdout and stderr to common::Child, and with a terminal it
 * forks the command onto a new pseudo-terminal and keeps the pid itself. The other methods act on
 * whichever of the two was set up, so start() must succeed before any of them is called. wait()
 * reaps the terminal child and clears terminal_pid_, which the destructor checks before killing
 * and reaping.
 */
#include "tests/unit/agent_containers/local_process.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnel::test {

namespace asio = boost::asio;
using common::Error;
using common::Result;

LocalProcess::LocalProcess(asio::any_io_executor executor, std::vector<std::string> argv,
                           std::vector<std::string> env, bool tty, std::uint16_t width,
                           std::uint16_t height)
    : executor_(std::move(executor)),
      argv_(std::move(argv)),
      env_(std::move(env)),
      tty_(tty),
      width_(width),
      height_(height) {}

LocalProcess::~LocalProcess() {
  // Only a terminal child not yet reaped by wait() is killed here; a pipe child lives in child_
  // and is not handled by this code.
  if (terminal_pid_ > 0) {
    ::kill(terminal_pid_, SIGKILL);
    ::waitpid(terminal_pid_, nullptr, 0);
  }
}

Result<void> LocalProcess::start() {
  if (tty_) return start_on_terminal();
  common::SpawnOptions options;
  options.argv = argv_;
  options.env = env_;
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  auto child = common::Child::spawn(executor_, options);
  if (!child) return std::unexpected(child.error());
  child_.emplace(std::move(*child));
  return {};
}

Result<void> LocalProcess::start_on_terminal() {
  // Everything the child needs is made before the fork: it only calls exec.
  std::vector<std::string> environment{"PATH=/usr/bin:/bin"};
  environment.insert(environment.end(), env_.begin(), env_.end());
  std::vector<char*> argv;
  // The pointers point into argv_ and environment, which stay alive until exec; both arrays end in
  // the null pointer exec expects.
  for (auto& word : argv_) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // winsize lists rows before columns, so height goes first.
  winsize size{height_, width_, 0, 0};
  int terminal = -1;
  // forkpty opens the pseudo-terminal, makes it the child's controlling terminal and standard
  // streams, and returns its controlling side in terminal.
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) return std::unexpected(Error::last_os_error("forkpty"));
  // If exec fails the child exits with 127, which wait() then reports as the exit code.
  if (pid == 0) {
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  terminal_pid_ = pid;
  ::fcntl(terminal, F_SETFD, FD_CLOEXEC);
  // The controlling side is marked close-on-exec so later children do not inherit it;
  // terminal_out_ owns it, and terminal_in_ gets its own close-on-exec duplicate so each stream
  // closes only its own descriptor.
  terminal_out_.assign(terminal);
  terminal_in_.assign(::fcntl(terminal, F_DUPFD_CLOEXEC, 0));
  return {};
}

asio::awaitable<Result<void>> LocalProcess::write_stdin(std::string_view bytes) {
  // On a terminal input goes to the duplicated controlling side, otherwise to the child's stdin
  // pipe.
  auto& input = tty_ ? terminal_in_ : child_->stdin_pipe();
  // Once close_stdin has closed the pipe, later writes fail here instead of writing.
  if (!input.is_open()) co_return common::fail("input is closed");
  // async_write completes only after every byte is sent; as_tuple returns the error instead of
  // throwing it.
  auto [error, written] =
      co_await asio::async_write(input, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (error) co_return common::fail(error.message());
  co_return Result<void>{};
}

asio::awaitable<Result<void>> LocalProcess::close_stdin() {
  // A terminal has no end of input of its own: its end-of-file character stands for it.
  if (tty_) co_return co_await write_stdin("\x04");
  // Closing the pipe gives the child end-of-file on its input.
  child_->stdin_pipe().close();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> LocalProcess::resize(std::uint16_t width, std::uint16_t height) {
  winsize size{height, width, 0, 0};
  // Only a terminal has a size; with pipes terminal_out_ holds no descriptor, so the ioctl fails
  // and that error is returned.
  if (::ioctl(terminal_out_.native_handle(), TIOCSWINSZ, &size) != 0) {
    co_return std::unexpected(Error::last_os_error("resizing the terminal"));
  }
  co_return Result<void>{};
}

asio::posix::stream_descriptor* LocalProcess::output(agent::StdStream stream) {
  // A terminal merges stdout and stderr into one stream, so stderr has no descriptor and gets
  // nullptr.
  if (tty_) return stream == agent::StdStream::out ? &terminal_out_ : nullptr;
  // With pipes, any stream other than out maps to stderr.
  return stream == agent::StdStream::out ? &child_->stdout_pipe() : &child_->stderr_pipe();
}

asio::awaitable<Result<int>> LocalProcess::wait() {
  if (!tty_) co_return co_await child_->wait();
  // pidfd_open gives a descriptor that becomes readable once the child exits.
  asio::posix::stream_descriptor exited(
      executor_, static_cast<int>(::syscall(SYS_pidfd_open, terminal_pid_, 0)));
  int status = 0;
  // As common::Child does: a readiness without the exit is waited past, never blocked on.
  do {
    co_await exited.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  } while (::waitpid(terminal_pid_, &status, WNOHANG) == 0);
  // Clearing the pid tells the destructor the child is reaped and must not be killed.
  terminal_pid_ = -1;
  // A death by signal maps to 128 plus the signal, so SIGKILL gives 137; otherwise the exit status
  // is returned.
  co_return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

boost::asio::awaitable<void> pump_owned(std::shared_ptr<agent::sessions::SessionHub> hub,
                                        std::shared_ptr<LocalProcess> process) {
  // The shared pointers held in this coroutine's parameters keep hub and process alive until the
  // relay returns.
  co_await agent::sessions::relay_to_hub(*hub, *process);
}

}  // namespace tarnel::test
