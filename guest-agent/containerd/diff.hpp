#pragma once

#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containerd/descriptor.hpp"
#include "guest-agent/containerd/snapshots.hpp"

namespace tarnel::agent::containerd::diff {

// Unpacks the layer blob `layer` (from the content store) onto the mounts of an active
// snapshot. Returns the descriptor of what was applied: its digest is the uncompressed
// layer's, to be checked against the image configuration's diff ids.
Result<Descriptor> apply(const Client& client, const Descriptor& layer,
                         const snapshots::Mounts& mounts);

}  // namespace tarnel::agent::containerd::diff
