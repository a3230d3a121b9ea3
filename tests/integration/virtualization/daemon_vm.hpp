#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "daemon/store/vm_config.hpp"

namespace tarnel::test {

// A VM as the daemon runs it: made by `tarneld vm create` from the built-in blank disk, with
// an SSH key of its own, and its seed staged as the daemon's runner does before every start
// (shared roots, the guest agent, seed.iso).
struct DaemonVm {
  std::filesystem::path directory;
  daemon::VmConfig config;
  std::filesystem::path private_key;
  std::string shares_json;  // what the runner gives the bridge
};

// Makes the VM `devbox` in `vm_root` with the given caps. Throws when a step fails.
DaemonVm make_daemon_vm(const std::filesystem::path& vm_root, std::uint32_t cpus,
                        std::uint64_t memory_mib, std::uint64_t disk_gib);

// One guest call as the daemon's transport makes it: ssh as alpine with the VM's key, then doas
// and the agent proxy in rpc mode with one request line. The output, or the failure's text.
std::string agent_call(const DaemonVm& vm, const std::string& address, const std::string& request);

// Whether the agent answered runtime.info with a result.
bool answers_runtime_info(const std::string& output);

}  // namespace tarnel::test
