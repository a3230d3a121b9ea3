#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace tarnel::agent {

struct AgentOptions {
  std::filesystem::path socket = "/run/tarnel-agent.sock";
  std::filesystem::path containerd = "/run/containerd/containerd.sock";
  std::filesystem::path root = "/var/lib/tarnel";
  // Where the guest keeps what the agent runs and reads; settings so that a stand-in guest
  // (the Linux sandbox, tests) can put them elsewhere.
  std::filesystem::path cni_dir = "/usr/libexec/cni";
  std::filesystem::path cni_state = "/run/cni";
  std::filesystem::path shares_config = "/etc/tarnel-shares.json";
  std::filesystem::path shares_mount = "/mnt/tarnel-shares";
  std::string shares_fstype = "virtiofs";
};

// The options, or the exit status when the command line was handled already: 0 after help,
// 2 after a usage error (its message printed on standard error).
std::variant<AgentOptions, int> parse_command_line(int argc, char** argv);

}  // namespace tarnel::agent
