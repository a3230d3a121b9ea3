/*
 * Spawns the sandbox's init program and runs a handshake with it over two pipes. The daemon
 * attaches the init to the cgroup and sends a go-ahead. The init makes the namespaces and reports
 * "pid N", and the daemon then moves the guest's link in and sends a second go-ahead. After that,
 * the report pipe is read without blocking for "up" and "error" lines, and the go pipe's write end
 * stays open as the lifeline.
 */
#include "virtualization/linux/sandbox_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

extern char** environ;

namespace tarnel::vz::linux_sandbox {
namespace {

namespace fs = std::filesystem;

// How long the init program may take to make the namespaces; it does nothing slow before.
constexpr int namespaces_timeout_ms = 10000;

// An installed tarneld finds the init program beside itself; a build tree's tests use the one
// the build made.
fs::path init_program() {
  std::error_code ec;
  // /proc/self/exe names the running binary, so this looks in the daemon's own directory.
  auto beside = fs::read_symlink("/proc/self/exe", ec).parent_path() / "tarnel-sandbox-init";
  if (!ec && fs::exists(beside)) return beside;
  return TARNEL_SANDBOX_INIT_BUILD_PATH;
}

// Both ends close with the object unless taken.
struct Pipe {
  // Both ends stay -1 when pipe2 fails, which start detects through `read`.
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read = fds[0];
      write = fds[1];
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Reads one line, waiting at most `timeout_ms`; empty on end of file or timeout.
std::string read_line(int fd, std::string& pending, int timeout_ms) {
  // A line already buffered is served before any read, so bytes left over from an earlier read are
  // not lost.
  for (;;) {
    if (auto end = pending.find('\n'); end != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      return line;
    }
    pollfd watched{fd, POLLIN, 0};
    // The timeout restarts with each wait for more bytes; it does not bound the whole call.
    if (::poll(&watched, 1, timeout_ms) <= 0) return {};
    char chunk[512];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return {};
    pending.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

common::Result<SandboxProcess> SandboxProcess::start(const SandboxConfig& config,
                                                     const SandboxCgroup& cgroup,
                                                     const SandboxNetwork& network) {
  Pipe reports_pipe, go_pipe;
  if (reports_pipe.read < 0 || go_pipe.read < 0)
    return std::unexpected(common::Error::last_os_error("pipe"));
  auto* reports = &reports_pipe;
  auto* go = &go_pipe;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0);
  // dup2 onto descriptors 3 and 4 makes copies without close-on-exec, so these survive the exec
  // while the O_CLOEXEC originals close.
  posix_spawn_file_actions_adddup2(&actions, reports->write, report_fd);
  posix_spawn_file_actions_adddup2(&actions, go->read, go_fd);
  // Every guest service descends from the init, and the guest outlives a killed daemon until
  // its lifeline is noticed: it must not hold the daemon's listening sockets or anything else
  // of the daemon's.
  static_assert(report_fd < go_fd);
  posix_spawn_file_actions_addclosefrom_np(&actions, go_fd + 1);
  std::string program = init_program().string();
  std::string argument = to_json(config);
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno.
  int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    return std::unexpected(
        common::Error(program, std::error_code(spawned, std::system_category())));
  }
  ::close(std::exchange(reports->write, -1));
  ::close(std::exchange(go->read, -1));
  // From here `process` owns the init's PID and the report pipe, so every early return below kills
  // and reaps the init through the destructor.
  SandboxProcess process(pid, std::exchange(reports->read, -1));

  auto go_ahead = [&]() -> common::Result<void> {
    // This fails once the init has closed its end of the go pipe.
    if (::write(go->write, "g", 1) != 1)
      return common::fail("The sandbox's init program ended early");
    return {};
  };
  // Attaching before the first go-ahead puts the init, and everything it forks, in the cgroup
  // before any namespace exists.
  if (auto attached = cgroup.attach(pid); !attached) return std::unexpected(attached.error());
  if (auto sent = go_ahead(); !sent) return std::unexpected(sent.error());
  // Bytes after the pid line stay in pending_ for read_reports.
  std::string line = read_line(process.reports_, process.pending_, namespaces_timeout_ms);
  if (!line.starts_with("pid ")) {
    return common::fail(line.starts_with("error ") ? line.substr(6)
                                                   : "The sandbox's init program did not start");
  }
  process.guest_ = static_cast<pid_t>(std::stol(line.substr(4)));
  // On failure the handle stays -1, and signal_guest then does nothing.
  process.guest_handle_ = static_cast<int>(::syscall(SYS_pidfd_open, process.guest_, 0));
  if (auto moved = network.move_guest_end(process.guest_); !moved)
    return std::unexpected(moved.error());
  if (auto sent = go_ahead(); !sent) return std::unexpected(sent.error());
  ::fcntl(process.reports_, F_SETFL, O_NONBLOCK);
  // Because this write end stays open, the init sees end of file only when this object or the
  // daemon's process goes away.
  process.lifeline_ = std::exchange(go->write, -1);
  return process;
}

SandboxProcess::SandboxProcess(SandboxProcess&& other) noexcept
    : program_(std::exchange(other.program_, -1)),
      guest_(std::exchange(other.guest_, -1)),
      guest_handle_(std::exchange(other.guest_handle_, -1)),
      lifeline_(std::exchange(other.lifeline_, -1)),
      reports_(std::exchange(other.reports_, -1)),
      pending_(std::move(other.pending_)),
      up_(other.up_),
      exited_(other.exited_),
      failure_(std::move(other.failure_)) {}

SandboxProcess::~SandboxProcess() {
  // When exited_ is set, the init is already reaped. Otherwise the guest is killed first, through
  // its pidfd, then the init.
  if (program_ >= 0 && !exited_) {
    signal_guest(SIGKILL);
    ::kill(program_, SIGKILL);
    wait();
  }
  if (guest_handle_ >= 0) ::close(guest_handle_);
  if (lifeline_ >= 0) ::close(lifeline_);
  if (reports_ >= 0) ::close(reports_);
}

void SandboxProcess::read_reports() {
  char chunk[512];
  for (ssize_t n; (n = ::read(reports_, chunk, sizeof chunk)) > 0;)
    pending_.append(chunk, static_cast<std::size_t>(n));
  // A later error line replaces an earlier one, and any other line is ignored.
  for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    if (line == "up") up_ = true;
    if (line.starts_with("error ")) failure_ = line.substr(6);
  }
}

SandboxProcess::Report SandboxProcess::poll() {
  read_reports();
  // Reading again after the init ends collects lines it wrote just before exiting. In the result,
  // exited outranks up.
  if (!exited_ && ::waitpid(program_, nullptr, WNOHANG) == program_) {
    exited_ = true;
    read_reports();
  }
  return {exited_ ? Progress::exited : up_ ? Progress::up : Progress::booting, failure_};
}

void SandboxProcess::signal_guest(int signal) const {
  if (guest_handle_ >= 0 && !exited_)
    ::syscall(SYS_pidfd_send_signal, guest_handle_, signal, nullptr, 0);
}

void SandboxProcess::wait() {
  if (exited_) return;
  // Retries only on EINTR; any other waitpid failure still marks the init as ended.
  while (::waitpid(program_, nullptr, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  read_reports();
}

}  // namespace tarnel::vz::linux_sandbox
