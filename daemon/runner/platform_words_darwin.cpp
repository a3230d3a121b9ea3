/*
 * Names the macOS VM for the runner's log target and the `tarneld vm` help text.
 */
#include "daemon/runner/platform_words.hpp"

namespace tarnel::daemon::runner {

std::string_view log_target() { return "tarneld::runner::macos"; }

std::string_view vm_command_about() {
  return "Create or run an Alpine VM (Apple Silicon, macOS 13+)";
}

}  // namespace tarnel::daemon::runner
