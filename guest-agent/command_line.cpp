/*
 * Parses the agent's command line with CLI11 into AgentOptions, starting from the struct's
 * defaults, so every option that is left out keeps its default.
 */
#include "guest-agent/command_line.hpp"

#include <CLI/CLI.hpp>
#include <string>

namespace tarnel::agent {

std::variant<AgentOptions, int> parse_command_line(int argc, char** argv) {
  AgentOptions options;
  // Path fields are bound through strings and written back only after a successful parse.
  // shares_fstype is already a string and is bound directly.
  std::string socket = options.socket;
  std::string containerd = options.containerd;
  std::string root = options.root;
  std::string cni_dir = options.cni_dir;
  std::string cni_state = options.cni_state;
  std::string shares_config = options.shares_config;
  std::string shares_mount = options.shares_mount;

  CLI::App app{"Tarnel guest agent: runs containers in the VM through containerd", "tarnel-agent"};
  app.add_option("--socket", socket, "guest API socket")->capture_default_str();
  app.add_option("--containerd", containerd, "containerd socket")->capture_default_str();
  app.add_option("--root", root, "state directory")->capture_default_str();
  // The environment variable is used only when the flag is absent; a flag on the command line
  // wins.
  app.add_option("--cni-dir", cni_dir, "CNI plugin directory")
      ->envname("TARNEL_CNI_DIR")
      ->capture_default_str();
  app.add_option("--cni-state", cni_state, "CNI results and address allocations")
      ->envname("TARNEL_CNI_STATE")
      ->capture_default_str();
  app.add_option("--shares-config", shares_config, "shared roots list")
      ->envname("TARNEL_SHARES_CONFIG")
      ->capture_default_str();
  app.add_option("--shares-mount", shares_mount, "mount point of the host's shared directories")
      ->envname("TARNEL_SHARES_MOUNT")
      ->capture_default_str();
  app.add_option("--shares-fstype", options.shares_fstype,
                 "file system type the shared directories must be mounted with")
      ->envname("TARNEL_SHARES_FSTYPE")
      ->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    // app.exit prints the help text or the error message and returns 0 for help. Any non-zero
    // status is mapped to 2, so every usage error exits the same way.
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  options.socket = socket;
  options.containerd = containerd;
  options.root = root;
  options.cni_dir = cni_dir;
  options.cni_state = cni_state;
  options.shares_config = shares_config;
  options.shares_mount = shares_mount;
  return options;
}

}  // namespace tarnel::agent
