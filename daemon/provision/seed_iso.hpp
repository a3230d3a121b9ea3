#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "common/error.hpp"

namespace tarnel::daemon {

// `<vm>/seed.iso` is a cache of `<vm>/seed/`: whoever changes a seed file drops the image
// first, and the next start rebuilds it.
common::Result<void> discard_seed_iso(const std::filesystem::path& vm_directory);

// Builds `<vm>/seed.iso` from `<vm>/seed/` unless it is already there.
boost::asio::awaitable<common::Result<void>> ensure_seed_iso(std::filesystem::path vm_directory);

// Writes an ISO 9660 image with Joliet names and the volume label "cidata" holding the files
// of `seed_directory`. The one place where the platform decides how that is done.
boost::asio::awaitable<common::Result<void>> write_cidata_image(
    std::filesystem::path seed_directory, std::filesystem::path output);

}  // namespace tarnel::daemon
