#pragma once

#include "cli/command.hpp"

// Each function declares one top-level command group under the program's root command.
namespace tarnel::cli {

void add_share_commands(CLI::App& root, Registry& registry);
void add_container_commands(CLI::App& root, Registry& registry);
void add_image_commands(CLI::App& root, Registry& registry);
void add_volume_commands(CLI::App& root, Registry& registry);
void add_system_commands(CLI::App& root, Registry& registry);

}  // namespace tarnel::cli
