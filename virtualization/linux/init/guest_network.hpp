#pragma once

#include "common/error.hpp"
#include "virtualization/linux/sandbox_config.hpp"

namespace tarnel::vz::linux_sandbox {

// Inside the sandbox's network namespace: lo up, and the veth end moved in by the bridge
// renamed eth0, with the VM's MAC, the guest's address and a default route via the host end.
common::Result<void> configure_guest_network(const SandboxConfig& config);

}  // namespace tarnel::vz::linux_sandbox
