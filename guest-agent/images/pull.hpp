#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "common/error.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containerd/images.hpp"
#include "guest-agent/images/reference.hpp"

namespace tarnel::agent::images {

// Fetches an image from its registry into containerd's content store and unpacks it for this
// machine's platform. Layers stream from the registry into the store (a few at a time) and are
// unpacked in order as they arrive; nothing is held whole in memory. The image record points at
// what the registry answered for the reference (an index or a manifest).
common::Result<containerd::images::Image> pull_image(const containerd::Client& client,
                                                     const Reference& reference,
                                                     std::stop_token stop = {});

}  // namespace tarnel::agent::images
