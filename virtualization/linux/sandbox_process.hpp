#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "virtualization/linux/cgroups.hpp"
#include "virtualization/linux/network.hpp"
#include "virtualization/linux/sandbox_config.hpp"

namespace tarnel::vz::linux_sandbox {

// The running sandbox's processes: the init program on the host, which waits for the guest,
// and the guest's PID 1 in its namespaces. Destroying it kills the PID namespace and reaps.
class SandboxProcess {
 public:
  // Starts the init program, puts it in `cgroup`, lets it make the namespaces and hands the
  // guest's link to them; the guest then builds its root on its own.
  static common::Result<SandboxProcess> start(const SandboxConfig& config,
                                              const SandboxCgroup& cgroup,
                                              const SandboxNetwork& network);

  SandboxProcess(SandboxProcess&& other) noexcept;
  SandboxProcess& operator=(SandboxProcess&&) = delete;
  ~SandboxProcess();

  enum class Progress { booting, up, exited };
  struct Report {
    Progress progress;
    std::optional<std::string> failure;  // what the guest's init reported before it gave up
  };
  // Without blocking: what the guest has reported, and whether the init program has ended.
  Report poll();

  void signal_guest(int signal) const;
  // Blocks until the init program has ended.
  void wait();

 private:
  SandboxProcess(pid_t program, int reports) : program_(program), reports_(reports) {}
  void read_reports();

  pid_t program_ = -1;
  pid_t guest_ = -1;       // the guest's PID 1, as the host numbers it
  int guest_handle_ = -1;  // a pidfd: signals never reach a process that reused the number
  // Held open for the sandbox's life: the init program asks the guest to shut down when it
  // closes, which happens at the latest when the daemon's process dies.
  int lifeline_ = -1;
  int reports_ = -1;
  std::string pending_;
  bool up_ = false;
  bool exited_ = false;
  std::optional<std::string> failure_;
};

}  // namespace tarnel::vz::linux_sandbox
