#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/images/manifest.hpp"

namespace tarnel::agent::images {

// The snapshotter every image is unpacked into.
inline constexpr const char* snapshotter = "overlayfs";

// Unpacks the layers of an image into committed snapshots named by their chain ids, bottom
// first, skipping layers already unpacked. `layer_ready(i)` is awaited before layer i is
// applied, so that unpacking can follow downloads as they finish. Every applied layer is checked
// against its diff id. Call with a leased client.
common::Result<void> unpack_layers(
    const containerd::Client& client, const std::vector<Descriptor>& layers,
    const std::vector<std::string>& diff_ids,
    const std::function<common::Result<void>(std::size_t)>& layer_ready);

// The label that ties an image configuration to its unpacked top snapshot, so that the garbage
// collector keeps the snapshot as long as the image.
std::string snapshot_gc_label();

}  // namespace tarnel::agent::images
