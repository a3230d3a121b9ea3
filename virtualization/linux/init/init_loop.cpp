#include "virtualization/linux/init/init_loop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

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

void reap_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

}  // namespace

int run_init_loop(int serial_log) {
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&signals, signal);
  int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);
  // Read and write ends both open here, so that the console never reports an end of file when
  // a writer closes it.
  int console = ::open("/dev/hvc0", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  for (;;) {
    pollfd watched[2] = {{signal_fd, POLLIN, 0}, {console, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0 && errno != EINTR) return 1;
    if (watched[1].revents & POLLIN) copy_console(console, serial_log);
    if (!(watched[0].revents & POLLIN)) continue;
    signalfd_siginfo info;
    if (::read(signal_fd, &info, sizeof info) != sizeof info) continue;
    if (info.ssi_signo == SIGCHLD) {
      reap_children();
      continue;
    }
    copy_console(console, serial_log);
    return 0;
  }
}

}  // namespace tarnel::vz::linux_sandbox
