#pragma once

#include <filesystem>
#include <variant>

namespace tarnel::agent {

struct AgentOptions {
  std::filesystem::path socket = "/run/tarnel-agent.sock";
  std::filesystem::path containerd = "/run/containerd/containerd.sock";
  std::filesystem::path root = "/var/lib/tarnel";
};

// The options, or the exit status when the command line was handled already: 0 after help,
// 2 after a usage error (its message printed on standard error).
std::variant<AgentOptions, int> parse_command_line(int argc, char** argv);

}  // namespace tarnel::agent
