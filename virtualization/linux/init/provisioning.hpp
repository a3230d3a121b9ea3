#pragma once

#include "common/error.hpp"
#include "virtualization/linux/init/seed.hpp"

namespace tarnel::vz::linux_sandbox {

// Applies the seed inside the guest as cloud-init would: the host name on every boot; the
// users, write_files and runcmd (left for the boot to run) once per instance id, as its
// per-instance modules run.
common::Result<void> apply_seed(const Seed& seed);

}  // namespace tarnel::vz::linux_sandbox
