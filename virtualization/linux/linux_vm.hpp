#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "virtualization/create_arguments.hpp"
#include "virtualization/linux/cgroups.hpp"
#include "virtualization/linux/lxcfs.hpp"
#include "virtualization/linux/network.hpp"
#include "virtualization/linux/sandbox_names.hpp"
#include "virtualization/linux/sandbox_process.hpp"
#include "virtualization/linux/telemetry_socket.hpp"

namespace tarnel::vz::linux_sandbox {

// One VM as a sandbox on the host kernel; the bridge's handle. Every call takes the mutex, so
// calls from any of the daemon's threads are serialised.
class LinuxVm {
 public:
  // Nothing is checked or made before start: the VM directory is read when the sandbox boots.
  LinuxVm(std::filesystem::path directory, std::uint32_t cpus, std::uint64_t memory_bytes,
          std::string mac_address, SharedDirectories shares);

  void start();
  // A bridge state code, and the failure's text with TARNEL_VM_ERROR.
  std::int32_t state(std::string& message);
  common::Result<void> request_stop();
  void force_stop();
  std::size_t read_metrics(char* out, std::size_t size);
  // Stops the sandbox if it runs, waits for it and releases everything it holds.
  void stop_and_release();

 private:
  common::Result<void> boot();
  // Checks on the sandbox's processes; releases what the sandbox held once they are gone.
  void observe();
  void release();

  // What the sandbox holds while it runs, in the order it is made; it is released in reverse.
  struct Running {
    SandboxCgroup cgroup;
    SandboxNetwork network;
    TelemetrySocket telemetry;
    LxcfsMount lxcfs;
    std::optional<SandboxProcess> process;
  };

  std::mutex mutex_;
  const std::filesystem::path directory_;
  const std::uint32_t cpus_;
  const std::uint64_t memory_bytes_;
  const std::string mac_address_;
  const SharedDirectories shares_;
  const SandboxNames names_;

  enum class Phase { stopped, starting, running, stopping };
  Phase phase_ = Phase::stopped;
  std::optional<std::string> failure_;
  std::optional<Running> running_;
};

}  // namespace tarnel::vz::linux_sandbox
