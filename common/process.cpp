/*
 * Starts programs with posix_spawnp, each in a process group of its own and with optional pipes
 * for its standard streams, and owns them as Child objects. A Child learns of its exit through a
 * watch descriptor that the I/O loop waits on, and wait() then reaps it without blocking. A Child
 * dropped before being reaped kills its group and leaves a PendingReap to collect it. run_program
 * pipes all three streams, writes the input, reads both outputs together and then waits, all under
 * a time limit. run_program_blocking does the same on a private io_context.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <map>
#include <memory>

#include "common/deadline.hpp"
#include "common/process_platform.hpp"

// The process's own environment, which merged_environment starts from for each child.
extern char** environ;

namespace tarnel::common {
namespace asio = boost::asio;
using asio::posix::stream_descriptor;

namespace {

// Inherited environment without the `removed` names, with `overrides` (NAME=value) replacing
// or adding entries.
std::vector<std::string> merged_environment(const std::vector<std::string>& overrides,
                                            const std::vector<std::string>& removed) {
  // A map keyed by name, so a later entry replaces an earlier one of the same name and the result
  // comes out sorted by name. An entry without '=' is keyed by its whole text.
  std::map<std::string, std::string> entries;
  const auto add = [&entries](std::string entry) {
    const auto name = entry.substr(0, entry.find('='));
    entries[name] = std::move(entry);
  };
  // Removals apply to the inherited entries only and the overrides are added afterwards, so a name
  // both removed and overridden ends up with the override.
  for (char** e = environ; *e != nullptr; ++e) add(*e);
  for (const auto& name : removed) entries.erase(name);
  for (const auto& entry : overrides) add(entry);
  std::vector<std::string> result;
  for (auto& [name, entry] : entries) result.push_back(std::move(entry));
  return result;
}

// Pointers into `strings`, ended by a null pointer as exec-style calls expect. They stay valid
// only while `strings` lives unchanged.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  for (auto& s : strings) result.push_back(s.data());
  result.push_back(nullptr);
  return result;
}

// Blocks until the child exits, repeating while interrupted; the exit status is thrown away.
void reap_blocking(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// A killed child that nobody waits for: its last owner reaps it. That is the completion of the
// wait for its exit, or, when the loop goes away first, the loop's teardown (where no I/O
// thread waits, and the process has had SIGKILL).
struct PendingReap {
  pid_t pid;
  stream_descriptor exit_watch;
  ~PendingReap() { reap_blocking(pid); }
};

void reap_when_exited(pid_t pid, stream_descriptor exit_watch) {
  auto pending = std::make_shared<PendingReap>(pid, std::move(exit_watch));
  auto& watch = pending->exit_watch;
  // The handler does nothing itself. It keeps `pending` alive until the watch fires or the handler
  // is destroyed, and dropping that last reference reaps the process.
  watch.async_wait(stream_descriptor::wait_read, [pending](boost::system::error_code) {});
}

// Exit code 3 gives 3, and a death by signal n gives 128 + n, so SIGKILL (9) gives 137, as shells
// report it. Any other status passes through raw.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return status;
}

}  // namespace

Result<Child> Child::spawn(const asio::any_io_executor& executor, const SpawnOptions& options) {
  // posix_spawnp needs at least a program name.
  if (options.argv.empty()) return fail("no program to start");
  platform::Pipe in, out, err;
  // Pipes are opened only for the streams asked for. On a failure the pipes opened so far are
  // closed as the locals go out of scope.
  for (auto [wanted, pipe] : {std::pair{options.pipe_stdin, &in},
                              {options.pipe_stdout, &out},
                              {options.pipe_stderr, &err}}) {
    if (!wanted) continue;
    auto opened = platform::open_pipe();
    if (!opened) return std::unexpected(opened.error());
    *pipe = std::move(*opened);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.pipe_stdin) {
    posix_spawn_file_actions_adddup2(&actions, in.read_end.fd(), STDIN_FILENO);
  } else {
    // Without a pipe, standard input is /dev/null, so the child cannot read this process's input.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  // Standard output is inherited unless piped or discarded; standard error is inherited unless
  // piped.
  if (options.pipe_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out.write_end.fd(), STDOUT_FILENO);
  } else if (options.discard_stdout) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.pipe_stderr)
    posix_spawn_file_actions_adddup2(&actions, err.write_end.fd(), STDERR_FILENO);
  if (options.working_directory) platform::start_in_directory(actions, *options.working_directory);
  // The actions the platform layer adds here come with spawn flags it returns, which are merged
  // into the flags below.
  const short closing_flags = platform::close_other_descriptors(actions);
  // A group of its own, so that killing it also reaches whatever the program started, and so
  // that a terminal's Ctrl+C is not delivered to it behind our back.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                            POSIX_SPAWN_SETSIGDEF | closing_flags);
  // Group 0 makes the child the leader of a new group whose id is its pid, so kill(-pid) reaches
  // the whole group.
  posix_spawnattr_setpgroup(&attributes, 0);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  // The child starts with no blocked signals and with these five at their default action, whatever
  // this process blocks or ignores.
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  sigemptyset(&default_signals);
  for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&default_signals, s);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);

  // Copied because pointers() needs writable strings, and they must not point into the caller's
  // options.
  auto argv_strings = options.argv;
  auto argv = pointers(argv_strings);
  auto env_strings = merged_environment(options.env, options.unset_env);
  auto envp = pointers(env_strings);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0]. It returns the error number itself instead of setting
  // errno.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0)
    return std::unexpected(
        Error("starting " + options.argv[0], std::error_code(rc, std::system_category())));

  // The child is already running. Without a watch it cannot be waited for asynchronously, so it is
  // killed and reaped on the spot.
  auto watch = platform::open_exit_watch(pid);
  if (!watch) {
    ::kill(-pid, SIGKILL);
    reap_blocking(pid);
    return std::unexpected(watch.error());
  }
  // Streams that were not piped become descriptor objects bound to the executor with nothing open.
  const auto descriptor = [&executor](File& end) {
    return end ? stream_descriptor(executor, end.release()) : stream_descriptor(executor);
  };
  // The parent's ends move into the Child. The child's ends stay in the local pipes and close with
  // them, so end of file arrives once the child closes its copies.
  return Child(pid, watch->release(), descriptor(in.write_end), descriptor(out.read_end),
               descriptor(err.read_end));
}

// The exit watch takes its executor from the stdin descriptor, which spawn binds to its executor
// whether or not stdin is piped.
Child::Child(pid_t pid, int exit_fd, stream_descriptor in, stream_descriptor out,
             stream_descriptor err)
    : pid_(pid),
      reaped_(false),
      exit_watch_(in.get_executor(), exit_fd),
      stdin_(std::move(in)),
      stdout_(std::move(out)),
      stderr_(std::move(err)) {}

// The moved-from object gets pid -1 and counts as reaped, so its destructor neither signals nor
// waits.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      exit_watch_(std::move(other.exit_watch_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // Any process this object owned is killed and left to be reaped before the other's is taken
    // over.
    abandon();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    exit_watch_ = std::move(other.exit_watch_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Child::~Child() { abandon(); }

void Child::kill() {
  // A negative pid signals the whole group. Once the child is reaped its pid may belong to another
  // process, so no signal is sent then.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

// Kills the group and hands the exit watch to a PendingReap, so the zombie is collected later
// without blocking this thread now.
void Child::abandon() {
  if (reaped_) return;
  kill();
  reap_when_exited(pid_, std::move(exit_watch_));
  reaped_ = true;
}

asio::awaitable<Result<int>> Child::wait() {
  auto status = co_await wait_status();
  if (!status) co_return std::unexpected(status.error());
  co_return decode_status(*status);
}

asio::awaitable<Result<int>> Child::wait_status() {
  // The exit status was consumed by the earlier wait, so there is nothing left to wait for.
  if (reaped_) co_return fail("process already reaped");
  for (;;) {
    auto [ec] = co_await exit_watch_.async_wait(stream_descriptor::wait_read,
                                                asio::as_tuple(asio::use_awaitable));
    // An error from the watch, such as a cancellation, ends the wait without reaping; the
    // destructor then kills and reaps the process.
    if (ec) co_return std::unexpected(Error("waiting for a child process", std::error_code(ec)));
    // The loop may report the watch ready while the process still runs (a readiness meant for
    // an earlier descriptor of the same number): a blocking wait would then hold this thread
    // until the process ends, so the exit is only taken when it is there.
    int status = 0;
    pid_t waited = -1;
    do {
      waited = ::waitpid(pid_, &status, WNOHANG);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) co_return std::unexpected(Error::last_os_error("waiting for a child process"));
    // waitpid returns 0 while the child still runs, and the loop goes back to waiting on the
    // watch.
    if (waited == pid_) {
      reaped_ = true;
      co_return status;
    }
  }
}

namespace {

// Reads until an error or end of file. Bytes delivered with the final error are kept, and the
// error itself is dropped.
asio::awaitable<void> read_all(stream_descriptor& pipe, std::string& text) {
  std::array<char, 8192> chunk;
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    text.append(chunk.data(), n);
    if (ec) co_return;
  }
}

asio::awaitable<void> feed(stream_descriptor& pipe, const std::string& input) {
  // A program that exits without reading its input is not an error of ours.
  co_await asio::async_write(pipe, asio::buffer(input), asio::as_tuple(asio::use_awaitable));
  // Closing gives the child end of file on its input, so a program that reads to the end can
  // finish.
  pipe.close();
}

asio::awaitable<Result<CompletedProcess>> run_to_end(Child& child, const std::string& input) {
  using namespace asio::experimental::awaitable_operators;
  CompletedProcess completed;
  // All three run together. Reading one output at a time could leave the child blocked writing to
  // the other, full pipe while we wait for end of file on the first.
  co_await (feed(child.stdin_pipe(), input) &&
            read_all(child.stdout_pipe(), completed.stdout_text) &&
            read_all(child.stderr_pipe(), completed.stderr_text));
  // Waited for only after both outputs have reached end of file.
  auto status = co_await child.wait();
  if (!status) co_return std::unexpected(status.error());
  completed.status = *status;
  co_return completed;
}

}  // namespace

asio::awaitable<Result<CompletedProcess>> run_program(SpawnOptions options,
                                                      std::chrono::milliseconds time_limit,
                                                      std::string input) {
  // Every stream is piped whatever the caller set, because run_to_end writes to and reads from all
  // three.
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  auto child = Child::spawn(co_await asio::this_coro::executor, options);
  if (!child) co_return std::unexpected(child.error());
  // On expiry with_deadline cancels run_to_end, and `child` still owns an unreaped process.
  auto completed = co_await with_deadline(run_to_end(*child, input), time_limit);
  if (!completed) {
    // Leaving this scope kills the process group and reaps it.
    const auto ms = time_limit.count();
    // 5000 ms reads "5 seconds"; 1500 ms reads "1500 ms".
    co_return fail(
        options.argv[0] + " did not finish within " +
        (ms % 1000 == 0 ? std::to_string(ms / 1000) + " seconds" : std::to_string(ms) + " ms"));
  }
  co_return std::move(*completed);
}

asio::awaitable<Result<CompletedProcess>> run_program(std::vector<std::string> argv,
                                                      std::chrono::milliseconds time_limit,
                                                      std::string input) {
  SpawnOptions options;
  options.argv = std::move(argv);
  co_return co_await run_program(std::move(options), time_limit, std::move(input));
}

Result<CompletedProcess> run_program_blocking(SpawnOptions options,
                                              std::chrono::milliseconds time_limit,
                                              std::string input) {
  // A private loop with a concurrency hint of one; run() returns once its only coroutine has
  // finished.
  asio::io_context io(1);
  std::optional<Result<CompletedProcess>> outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        outcome = co_await run_program(std::move(options), time_limit, std::move(input));
      },
      asio::detached);
  io.run();
  // The outcome stays empty if the coroutine ended without assigning it.
  if (!outcome) return fail("running a program failed");
  return std::move(*outcome);
}

}  // namespace tarnel::common
