// tarnel's interactive sessions through the whole product (docker.sock, the relay, the guest's
// agent) against the bare SSH transport to the same guest, in one run:
//   - keystroke echo: one byte typed into `tarnel container exec -it <c> cat` until the remote
//     terminal's echo of it is back, against the same through `ssh -tt <guest> cat`;
//   - interactive throughput: 100 MiB printed by `cat` through `tarnel container exec -t`
//     against `ssh <guest> cat` of as many bytes through a plain pipe, the fast path (and,
//     for context, `ssh -tt`, which pays for a terminal at both ends as the session does).
// Needs root.
//
//   bench_sessions [ECHO_ROUNDS]
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/runner/docker_answer.hpp"
#include "tests/e2e/tarneld_process.hpp"
#include "tests/integration/virtualization/guest_shell.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "virtualization/linux/sandbox_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t big_file_bytes = 100u << 20;
// Where the printed file lies: the test image has no /tmp.
constexpr const char* container_file = "/tarnel-bench-big";
constexpr const char* guest_file = "/tmp/tarnel-bench-big";

// The shell command that writes 100 MiB of printable lines, which a terminal passes on as they
// are apart from the line ends, to `path`. The test image links only a few applets, so busybox
// is named.
std::string make_big_file(const std::string& path) {
  return "busybox yes 0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ | "
         "busybox head -c " +
         std::to_string(big_file_bytes) + " > " + path;
}

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void exec_argv(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const auto& word : argv) pointers.push_back(const_cast<char*>(word.c_str()));
  pointers.push_back(nullptr);
  ::execvp(pointers[0], pointers.data());
  ::_exit(127);
}

// Reads `fd` to its end (a terminal's end reads as EIO); the number of bytes.
std::size_t drain(int fd) {
  std::vector<char> buffer(1 << 20);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      total += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return total;
    }
  }
}

// A program on a pseudo-terminal of its own, driven through the terminal's master side.
class OnTerminal {
 public:
  explicit OnTerminal(const std::vector<std::string>& argv) {
    winsize size{};
    size.ws_row = 30;
    size.ws_col = 100;
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) exec_argv(argv);
  }
  OnTerminal(const OnTerminal&) = delete;
  OnTerminal& operator=(const OnTerminal&) = delete;
  ~OnTerminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  bool started() const { return pid_ > 0; }
  int master() const { return master_; }

  // Whether the program has put its terminal into raw mode (no local echo) within `limit`.
  bool becomes_raw(std::chrono::seconds limit) const {
    const auto give_up = Clock::now() + limit;
    termios settings{};
    while (Clock::now() < give_up) {
      if (::tcgetattr(master_, &settings) == 0 && (settings.c_lflag & ECHO) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Writes `byte`, then reads until it comes back; false when it does not within `limit`.
  bool echoed(char byte, std::chrono::seconds limit) const {
    if (::write(master_, &byte, 1) != 1) return false;
    const auto give_up = Clock::now() + limit;
    char seen[256];
    while (Clock::now() < give_up) {
      pollfd ready{master_, POLLIN, 0};
      if (::poll(&ready, 1, 100) <= 0) continue;
      const ssize_t n = ::read(master_, seen, sizeof seen);
      if (n <= 0) return false;
      if (std::find(seen, seen + n, byte) != seen + n) return true;
    }
    return false;
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
};

// Median seconds from a typed byte to its echo, over `rounds`; -1 when the session failed.
double echo_latency(const std::vector<std::string>& argv, int rounds) {
  OnTerminal session(argv);
  if (!session.started() || !session.becomes_raw(std::chrono::seconds(60)) ||
      !session.echoed('.', std::chrono::seconds(60))) {
    return -1;
  }
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const char byte = static_cast<char>('a' + i % 26);
    const auto start = Clock::now();
    if (!session.echoed(byte, std::chrono::seconds(10))) return -1;
    times.push_back(since(start));
  }
  std::ranges::sort(times);
  return times[times.size() / 2];
}

// Seconds to read everything `argv` prints on its terminal, and the bytes read.
std::pair<double, std::size_t> terminal_output(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  OnTerminal session(argv);
  if (!session.started()) return {-1, 0};
  const std::size_t bytes = drain(session.master());
  return {since(start), bytes};
}

// Seconds to read everything `argv` prints into a pipe, and the bytes read.
std::pair<double, std::size_t> piped_output(const std::vector<std::string>& argv) {
  int ends[2];
  if (::pipe(ends) != 0) return {-1, 0};
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(ends[1], STDOUT_FILENO);
    ::close(ends[0]);
    ::close(ends[1]);
    exec_argv(argv);
  }
  ::close(ends[1]);
  const std::size_t bytes = drain(ends[0]);
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {since(start), bytes};
}

struct Product {
  test::TempDir work;
  fs::path root = work / "vms";
  std::unique_ptr<test::TarneldProcess> daemon;
  std::string sandbox = vz::linux_sandbox::sandbox_names(root / "alpine").id;
  std::string guest;  // the guest's address, once it answers

  bool start() {
    daemon = std::make_unique<test::TarneldProcess>(root, work / "tarneld.log");
    if (bench::seconds_until_docker_answers(root) >= 0) {
      guest = test::guest_address(sandbox);
      return true;
    }
    std::fprintf(stderr, "no answer:\n%s\n", daemon->log().c_str());
    return false;
  }

  std::vector<std::string> tarnel(std::vector<std::string> args) const {
    args.insert(args.begin(), {TARNEL_PATH, "--vm-root", root.string()});
    return args;
  }

  bool checked(const std::vector<std::string>& argv) const {
    auto done = test::run_checked(argv, std::chrono::seconds(300));
    if (!done) std::fprintf(stderr, "%s: %s\n", argv[0].c_str(), done.error().message().c_str());
    return done.has_value();
  }

  // busybox, loaded through docker.sock, running `sleep` as the container `bench`.
  bool run_container() {
    const auto archive = work / "busybox.tar";
    return test::write_docker_archive(archive, test::busybox_image(), "busybox:latest") &&
           checked({"docker", "-H", "unix://" + (root / "docker.sock").string(), "load", "-i",
                    archive.string()}) &&
           checked(tarnel({"container", "run", "--name", "bench", "busybox", "sleep", "1000000"}));
  }

  // ssh to the guest as the daemon's transport logs in, without connection sharing.
  std::vector<std::string> ssh(const std::string& terminal,
                               std::vector<std::string> command) const {
    return test::guest_ssh(root / ".ssh" / "id_ed25519", guest, terminal, std::move(command));
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: tarneld runs its VM as a sandbox\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  ::setenv("NO_COLOR", "1", 1);
  Product product;
  if (!product.start() || !product.run_container() ||
      !product.checked(product.tarnel(
          {"container", "exec", "bench", "sh", "-c", make_big_file(container_file)})) ||
      !product.checked(product.ssh("-T", {make_big_file(guest_file)}))) {
    return 1;
  }

  const double session_echo =
      echo_latency(product.tarnel({"container", "exec", "-it", "bench", "cat"}), rounds);
  const double ssh_echo = echo_latency(product.ssh("-tt", {"cat"}), rounds);
  if (session_echo < 0 || ssh_echo < 0) {
    std::fprintf(stderr, "an echo session failed\n");
    return 1;
  }
  std::printf("keystroke echo, median of %d:\n", rounds);
  std::printf("  tarnel container exec -it  %8.2f ms\n", session_echo * 1e3);
  std::printf("  ssh -tt (bare transport)   %8.2f ms  (added %.2f ms, %.2fx)\n", ssh_echo * 1e3,
              (session_echo - ssh_echo) * 1e3, session_echo / ssh_echo);

  const auto [session_seconds, session_bytes] =
      terminal_output(product.tarnel({"container", "exec", "-t", "bench", "cat", container_file}));
  const auto [ssh_seconds, ssh_bytes] = piped_output(product.ssh("-T", {"cat", guest_file}));
  // Context: what a terminal at each end costs the bare transport.
  const auto [ssh_tty_seconds, ssh_tty_bytes] =
      terminal_output(product.ssh("-tt", {"cat", guest_file}));
  if (session_bytes < big_file_bytes || ssh_bytes != big_file_bytes ||
      ssh_tty_bytes < big_file_bytes) {
    std::fprintf(stderr, "short output: session %zu bytes, ssh %zu bytes, ssh -tt %zu bytes\n",
                 session_bytes, ssh_bytes, ssh_tty_bytes);
    return 1;
  }
  const double mib = static_cast<double>(big_file_bytes) / (1 << 20);
  std::printf("cat of 100 MiB:\n");
  std::printf("  tarnel container exec -t   %8.2f s  %8.1f MiB/s\n", session_seconds,
              mib / session_seconds);
  std::printf("  ssh pipe                   %8.2f s  %8.1f MiB/s\n", ssh_seconds,
              mib / ssh_seconds);
  std::printf("  ssh -tt, for context        %8.2f s  %8.1f MiB/s\n", ssh_tty_seconds,
              mib / ssh_tty_seconds);
  std::printf(
      "  ratio (ssh pipe time / session time): %.2fx (target >= 0.5x); "
      "against ssh -tt %.2fx\n",
      ssh_seconds / session_seconds, ssh_tty_seconds / session_seconds);
  return 0;
}
