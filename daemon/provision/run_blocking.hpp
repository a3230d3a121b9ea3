#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace tarnel::daemon {

// Runs an external program to completion on the calling thread, for the start-up steps that
// happen before the daemon's services exist. Standard input is empty; output is captured.
common::Result<common::CompletedProcess> run_blocking(std::vector<std::string> argv,
                                                      std::chrono::milliseconds time_limit);

}  // namespace tarnel::daemon
