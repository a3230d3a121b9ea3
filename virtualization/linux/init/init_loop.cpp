#include "virtualization/linux/init/init_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string>

#include "virtualization/linux/init/guest_files.hpp"

namespace tarnel::vz::linux_sandbox {
namespace {

void copy_console(int console, int serial_log) {
  char chunk[4096];
  for (ssize_t n; (n = ::read(console, chunk, sizeof chunk)) > 0;) {
    for (ssize_t written = 0; written < n;) {
      ssize_t done = ::write(serial_log, chunk + written, static_cast<std::size_t>(n - written));
      if (done < 0 && errno != EINTR) return;
      if (done > 0) written += done;
    }
  }
}

// `rc-service <verb>` with the console as its output and the signals PID 1 blocks unblocked;
// -1 when it cannot start.
pid_t run_services(const char* verb) {
  std::string program = std::string(guest_tools_directory) + "/rc-service";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/hvc0", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  char* argv[] = {program.data(), const_cast<char*>(verb), nullptr};
  char* envp[] = {const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp) != 0) pid = -1;
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

int run_init_loop(int serial_log) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&signals, signal);
  int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  // Read and write ends both open here, so that the console never reports an end of file when
  // a writer closes it, and a writer never waits for a reader.
  int console = ::open("/dev/hvc0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  pid_t boot = run_services("--boot");
  pid_t shutdown = -1;
  for (;;) {
    pollfd watched[2] = {{signal_fd, POLLIN, 0}, {console, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return 1;
    if (watched[1].revents & POLLIN) copy_console(console, serial_log);
    if (!(watched[0].revents & POLLIN)) continue;
    signalfd_siginfo info;
    if (::read(signal_fd, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGCHLD) {
      for (pid_t ended; (ended = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
        if (ended == shutdown) {
          copy_console(console, serial_log);
          return 0;
        }
        if (ended == boot) boot = -1;
      }
      continue;
    }
    if (shutdown > 0) continue;
    // A boot still under way starts nothing more; what it started is stopped below.
    if (boot > 0) ::kill(boot, SIGKILL);
    shutdown = run_services("--shutdown");
    if (shutdown < 0) {
      copy_console(console, serial_log);
      return 0;
    }
  }
}

}  // namespace tarnel::vz::linux_sandbox
