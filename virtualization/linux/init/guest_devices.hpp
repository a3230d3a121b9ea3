#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace tarnel::vz::linux_sandbox {

// The guest's /dev: a tmpfs with the character devices programs expect, a private devpts, a
// /dev/shm, and /dev/hvc0, the console, as a FIFO that the init copies to serial.log.
common::Result<void> populate_devices(const std::filesystem::path& dev);

}  // namespace tarnel::vz::linux_sandbox
