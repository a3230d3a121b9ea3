#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace tarnel::vz::linux_sandbox {

// What cloud-init's growpart does in the product's guest: when disk.raw is larger than its
// GPT says (an image smaller than the VM's disk was copied in) and the last partition ends
// where the usable space did, the partition is extended to the disk's end and the backup
// table moves there. Called before the guest's file system is made, so that it gets the
// disk's capacity. A disk without a GPT, or with nothing to grow, is left as it is.
common::Result<void> grow_last_partition(const std::filesystem::path& disk);

}  // namespace tarnel::vz::linux_sandbox
