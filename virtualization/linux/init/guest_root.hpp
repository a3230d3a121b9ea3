#pragma once

#include "common/error.hpp"
#include "virtualization/linux/sandbox_config.hpp"

namespace tarnel::vz::linux_sandbox {

// Builds the guest's root in the sandbox's own mount namespace and makes it "/". The guest's
// writable state lives on its disk: the root is a directory there, and /usr and /etc are
// overlays of the host's trees with their upper layers on the disk. Nothing else of the host is
// visible, and the host's secrets in /etc are hidden. Everything mounted here goes away with
// the namespace, the disk's loop device included.
common::Result<void> enter_guest_root(const SandboxConfig& config);

}  // namespace tarnel::vz::linux_sandbox
