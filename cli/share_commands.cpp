#include "cli/commands.hpp"
#include "cli/declare.hpp"

namespace tarnel::cli {

void add_share_commands(CLI::App& root, Registry& registry) {
  auto& share = add_group(root, "share",
                          "Configure host directories shared with the VM (applies after restart)");
  RequestCommand(add_command(share, "list"), registry, "share.list");
  RequestCommand(add_command(share, "configure"), registry, "share.configure")
      .text_list_argument(
          "ROOTS", "roots",
          "Replace all shared roots. Include your home and /tmp to retain defaults");
}

}  // namespace tarnel::cli
