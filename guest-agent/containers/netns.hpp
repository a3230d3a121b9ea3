#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace tarnel::agent {

// A network namespace that lives on without any process in it, pinned by a bind mount at
// `path` (as `ip netns add` does). One that exists already is kept.
common::Result<void> create_netns(const std::filesystem::path& path);
// Unpins and deletes it; a missing one is not an error.
common::Result<void> remove_netns(const std::filesystem::path& path);

}  // namespace tarnel::agent
