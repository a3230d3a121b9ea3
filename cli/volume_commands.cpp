/*
 * Declares the volume group. Each subcommand forwards to the runtime request of the same name.
 * create, inspect and remove send one positional NAME as "name", and list and remove also answer
 * to ls and rm.
 */
#include "cli/commands.hpp"
#include "cli/declare.hpp"

namespace tarnel::cli {

void add_volume_commands(CLI::App& root, Registry& registry) {
  auto& volume = add_group(root, "volume", "Manage persistent named volumes inside the VM");
  RequestCommand(add_command(volume, "create"), registry, "volume.create")
      .text_argument("NAME", "name");
  RequestCommand(add_command(volume, "list", "", {"ls"}), registry, "volume.list");
  RequestCommand(add_command(volume, "inspect"), registry, "volume.inspect")
      .text_argument("NAME", "name");
  RequestCommand(add_command(volume, "remove", "", {"rm"}), registry, "volume.remove")
      .text_argument("NAME", "name");
}

}  // namespace tarnel::cli
