#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "guest-agent/containerd/snapshots.hpp"

namespace tarnel::agent {

// The text of `path` (absolute, inside the container) as the container will see it, read from
// the layers of its root (`mounts`, as containerd gives them) before anything has mounted them:
// an overlay's upper directory first, then its lower ones, where a whiteout hides the file and
// an opaque directory hides the layers below; a bind mount's source as it is. Each layer is
// looked into as the container's root, links resolving within it. Empty when the file is not
// there or is not a regular file; at most `max_bytes`.
std::string read_layered_file(const containerd::snapshots::Mounts& mounts, std::string_view path,
                              std::size_t max_bytes);

}  // namespace tarnel::agent
