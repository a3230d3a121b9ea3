// tarnel-sandbox-init: started by the bridge once per VM start. The first process stays in the
// host's PID namespace as the bridge's child and waits for the guest; its child is the guest's
// PID 1 in new mount, PID, network, UTS, IPC and cgroup namespaces.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include "virtualization/linux/init/guest_files.hpp"
#include "virtualization/linux/init/guest_network.hpp"
#include "virtualization/linux/init/guest_root.hpp"
#include "virtualization/linux/init/init_loop.hpp"
#include "virtualization/linux/init/provisioning.hpp"
#include "virtualization/linux/init/seed.hpp"
#include "virtualization/linux/sandbox_config.hpp"

namespace {

using namespace tarnel::vz::linux_sandbox;

void report(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(report_fd, text.data(), text.size());
}

[[noreturn]] void fail(const std::string& message) {
  report("error " + message);
  ::_exit(1);
}

// Waits for the bridge's go-ahead; its end of file means the bridge gave up.
void wait_for_bridge() {
  char go;
  if (::read(go_fd, &go, 1) != 1) ::_exit(1);
}

[[noreturn]] void run_guest(const SandboxConfig& config) {
  // The guest shuts down should the process that waits for it be killed; the handler keeps
  // SIGTERM from outside the namespace from being ignored. Should that process die before this
  // line, the go-ahead below meets an end of file (the daemon died) or the bridge kills this
  // process itself.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  struct sigaction wake {};
  wake.sa_handler = [](int) {};
  for (int signal : {SIGTERM, SIGINT, SIGCHLD}) ::sigaction(signal, &wake, nullptr);

  wait_for_bridge();
  int serial_log = ::open((config.directory / "serial.log").c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (serial_log < 0) fail("Cannot open serial.log");
  if (auto network = configure_guest_network(config); !network) fail(network.error().message());
  if (auto root = enter_guest_root(config); !root) fail(root.error().message());
  auto seed = unpack_seed("/run/tarnel-sandbox/seed.iso", "/run/tarnel-sandbox/seed");
  if (!seed) fail(seed.error().message());
  if (auto applied = apply_seed(*seed); !applied) fail(applied.error().message());
  if (auto installed = install_guest_files(); !installed) fail(installed.error().message());
  report("up");
  ::close(report_fd);
  ::close(go_fd);
  ::_exit(run_init_loop(serial_log));
}

// The bridge holds the other end of the go-ahead pipe for as long as the VM is its; the end of
// file comes when the daemon's process dies, whichever of its threads started the VM (a
// parent-death signal would follow the thread). The guest is then asked to shut down. Returns
// when the guest has ended.
void watch_lifeline(pid_t guest) {
  int guest_exit = static_cast<int>(::syscall(SYS_pidfd_open, guest, 0));
  bool lifeline = true;
  for (;;) {
    // No POLLIN on the lifeline: its bytes are the guest's go-ahead, not this process's.
    pollfd watched[2] = {{guest_exit, POLLIN, 0}, {go_fd, 0, 0}};
    if (::poll(watched, lifeline ? 2 : 1, -1) < 0 && errno != EINTR) return;
    if (watched[0].revents != 0) return;
    if (lifeline && (watched[1].revents & (POLLHUP | POLLERR))) {
      ::kill(guest, SIGTERM);
      ::close(go_fd);
      lifeline = false;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Blocked from the start, so that none is lost before PID 1 watches them.
  sigset_t signals;
  sigemptyset(&signals);
  for (int signal : {SIGTERM, SIGINT, SIGCHLD}) sigaddset(&signals, signal);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);

  if (argc != 2) fail("usage: tarnel-sandbox-init CONFIG");
  auto config = sandbox_config_from_json(argv[1]);
  if (!config) fail(config.error().message());

  // The bridge moves this process into the sandbox's cgroup first, so that the namespace's
  // cgroup root is the sandbox's and not the daemon's.
  wait_for_bridge();
  if (::unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC |
                CLONE_NEWCGROUP) != 0) {
    fail("Cannot create the sandbox's namespaces: " + std::string(std::strerror(errno)));
  }
  pid_t guest = ::fork();
  if (guest < 0) fail("Cannot start the sandbox's init");
  if (guest == 0) run_guest(*config);
  report("pid " + std::to_string(guest));
  ::close(report_fd);
  watch_lifeline(guest);
  int status = 0;
  while (::waitpid(guest, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
