#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.hpp"

namespace tarnel::daemon {

struct ServeArgs {
  std::filesystem::path vm_root;
  std::optional<std::filesystem::path> image;  // none: the built-in disk
  std::uint32_t cpus = 2;
  std::uint64_t memory_mib = 2048;
  std::uint64_t disk_gib = 256;
};

// The daemon face: makes sure the managed VM and the daemon's SSH identity exist, then runs
// the VM with every host service until it stops.
common::Result<void> serve(const ServeArgs& args);

}  // namespace tarnel::daemon
