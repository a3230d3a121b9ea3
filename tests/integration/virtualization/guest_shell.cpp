/*
 * Host-side helpers for integration tests that reach a sandboxed guest. guest_pid finds the
 * guest's init among the sandbox cgroup's processes, and in_guest enters that process's namespaces
 * to run a shell command; guest_address parses that command's output. wait_for_state polls a VM's
 * state, and guest_ssh only builds an ssh argument list for the caller to run.
 */
#include "tests/integration/virtualization/guest_shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/run_command.hpp"

namespace tarnel::test {

// Reads the state every 50 ms for up to 60 s and returns the last one read, so the caller must
// compare it with `wanted` itself.
vz::VmState wait_for_state(const vz::VirtualMachine& vm, vz::VmState wanted) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto state = vm.state();
    if (!state) {
      ADD_FAILURE() << state.error().message();
      return vz::VmState::stopped;
    }
    // The deadline is checked after the read, so a timeout still returns the real current state
    // rather than a guess.
    if (*state == wanted || std::chrono::steady_clock::now() > give_up) return *state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string guest_pid(const std::string& sandbox_id) {
  // A missing cgroup (guest not running) leaves the stream failed, the loop never runs and the
  // result is empty.
  std::ifstream procs("/sys/fs/cgroup/pids/tarnel-sandbox/" + sandbox_id + "/guest/cgroup.procs");
  for (std::string pid; procs >> pid;) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
      // NSpid lists the process's number in each nested PID namespace, innermost last:
      // "NSpid:\t4321\t1" yields "4321".
      if (line.starts_with("NSpid:") && line.ends_with("\t1")) return pid;
    }
  }
  return {};
}

std::string in_guest(const std::string& sandbox_id, const std::string& command) {
  auto pid = guest_pid(sandbox_id);
  // A non-empty text makes a failed EXPECT on the output show why.
  if (pid.empty()) return "no guest";
  auto output = run_checked(
      {"nsenter", "-t", pid, "-m", "-u", "-i", "-n", "-p", "-C", "--", "sh", "-c", command});
  return output ? *output : "failed: " + output.error().message();
}

std::string guest_address(const std::string& sandbox_id) {
  const auto line = in_guest(sandbox_id, "ip -4 -o addr show dev eth0");
  const auto at = line.find("inet ");
  if (at == std::string::npos) return {};
  const auto start = at + 5;
  return line.substr(start, line.find('/', start) - start);
}

std::vector<std::string> guest_ssh(const std::filesystem::path& private_key,
                                   const std::string& address, const std::string& terminal,
                                   std::vector<std::string> command) {
  std::vector<std::string> argv{"ssh",
                                terminal,
                                "-F",
                                "/dev/null",
                                "-i",
                                private_key.string(),
                                "-o",
                                "IdentitiesOnly=yes",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "StrictHostKeyChecking=no",
                                "-o",
                                "UserKnownHostsFile=/dev/null",
                                "-o",
                                "ConnectTimeout=5",
                                "-o",
                                "LogLevel=ERROR",
                                "alpine@" + address};
  // Words after the destination are what ssh runs remotely.
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

}  // namespace tarnel::test
