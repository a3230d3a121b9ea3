#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tarnel::vz::linux_sandbox {

// mount(2) with the failure named after its target.
common::Result<void> mount_at(const std::string& source, const std::filesystem::path& target,
                              const std::string& type, unsigned long flags,
                              const std::string& options = {});

// A bind mount; `read_only` needs the second, remounting call that the kernel asks for.
common::Result<void> bind_at(const std::filesystem::path& source,
                             const std::filesystem::path& target, bool read_only = false);

// Creates a directory with its parents, failing with its path.
common::Result<void> make_directory(const std::filesystem::path& path);

}  // namespace tarnel::vz::linux_sandbox
