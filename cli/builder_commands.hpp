#pragma once

#include "cli/command.hpp"

namespace tarnel::cli {

// `tarnel docker-env`: the shell text (or, with --json, the object) that points the Docker CLI
// and Compose at the VM. It needs neither the daemon nor the VM.
Action docker_env_action();

// `tarnel builder-setup`: creates or checks the builder "tarnel".
Action builder_setup_action();

}  // namespace tarnel::cli
