#include "guest-agent/command_line.hpp"

#include <CLI/CLI.hpp>
#include <string>

namespace tarnel::agent {

std::variant<AgentOptions, int> parse_command_line(int argc, char** argv) {
  AgentOptions options;
  std::string socket = options.socket;
  std::string containerd = options.containerd;
  std::string root = options.root;

  CLI::App app{"Tarnel guest agent: runs containers in the VM through containerd", "tarnel-agent"};
  app.add_option("--socket", socket, "guest API socket")->capture_default_str();
  app.add_option("--containerd", containerd, "containerd socket")->capture_default_str();
  app.add_option("--root", root, "state directory")->capture_default_str();
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    const int status = app.exit(error);
    return status == 0 ? 0 : 2;
  }
  options.socket = socket;
  options.containerd = containerd;
  options.root = root;
  return options;
}

}  // namespace tarnel::agent
