#pragma once

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tarnel::agent {

// What filling a volume from the image found at the mount's target.
enum class VolumeFill { nothing_there, filled };

// Copies the directory at `target` (absolute, inside the container) of the root file system
// mounted at `root` into the empty volume directory `data`, as Docker fills a new volume:
// owners, modes, times, symbolic links, hard links and special files kept, and `data` itself
// given the directory's owner, mode and times. `target` resolves within `root`, as the
// runtime resolves the mount's destination, so no link of the image leads to the guest's own
// files; below it, links are copied, never followed. A target that is there but is no
// directory fails with "named volume target in image is not a directory".
common::Result<VolumeFill> fill_volume(const std::filesystem::path& root, const std::string& target,
                                       const std::filesystem::path& data);

}  // namespace tarnel::agent
