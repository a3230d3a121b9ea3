#pragma once

#include <boost/asio/awaitable.hpp>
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
boost::asio::awaitable<common::Result<void>> serve(ServeArgs args);

}  // namespace tarnel::daemon
