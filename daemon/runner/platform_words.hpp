#pragma once

#include <string_view>

// What the daemon calls the platform's VM where people read it, so that the log and the help
// name the VM this host really runs.
namespace tarnel::daemon::runner {

// The log target of the runner's events and of the VM commands.
std::string_view log_target();

// The description of `tarneld vm`.
std::string_view vm_command_about();

}  // namespace tarnel::daemon::runner
