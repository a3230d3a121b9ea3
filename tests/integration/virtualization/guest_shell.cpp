#include "tests/integration/virtualization/guest_shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/support/run_command.hpp"

namespace tarnel::test {

vz::VmState wait_for_state(const vz::VirtualMachine& vm, vz::VmState wanted) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto state = vm.state();
    if (!state) {
      ADD_FAILURE() << state.error().message();
      return vz::VmState::stopped;
    }
    if (*state == wanted || std::chrono::steady_clock::now() > give_up) return *state;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::string guest_pid(const std::string& sandbox_id) {
  std::ifstream procs("/sys/fs/cgroup/pids/tarnel-sandbox/" + sandbox_id + "/guest/cgroup.procs");
  for (std::string pid; procs >> pid;) {
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("NSpid:") && line.ends_with("\t1")) return pid;
    }
  }
  return {};
}

std::string in_guest(const std::string& sandbox_id, const std::string& command) {
  auto pid = guest_pid(sandbox_id);
  if (pid.empty()) return "no guest";
  auto output = run_checked(
      {"nsenter", "-t", pid, "-m", "-u", "-i", "-n", "-p", "-C", "--", "sh", "-c", command});
  return output ? *output : "failed: " + output.error().message();
}

}  // namespace tarnel::test
