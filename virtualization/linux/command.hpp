#pragma once

#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarnel::vz::linux_sandbox {

// Runs a host tool (ip, iptables, mkfs.ext4, mount, xorriso) to completion and returns what it
// printed. The bridge's calls are synchronous, so these tools are too; a tool that fails gives
// an error with its own complaint.
common::Result<std::string> run_command(const std::vector<std::string>& argv);

}  // namespace tarnel::vz::linux_sandbox
