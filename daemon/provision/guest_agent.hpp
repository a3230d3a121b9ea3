#pragma once

#include <cstddef>
#include <filesystem>
#include <span>

#include "common/error.hpp"

namespace tarnel::daemon::guest_agent {

// The gzip-compressed tarnel-agent executable that this daemon installs in its guests.
std::span<const std::byte> compressed();

// Puts the agent into the seed as tarnel-agent.gz unless it is already there byte for byte;
// a changed agent drops seed.iso so that the next start rebuilds it.
common::Result<void> stage(const std::filesystem::path& seed_directory);

}  // namespace tarnel::daemon::guest_agent
