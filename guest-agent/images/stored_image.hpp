#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/containerd/images.hpp"
#include "guest-agent/images/manifest.hpp"

namespace tarnel::agent::images {

// An image as containerd holds it, followed down to this platform's manifest and configuration.
struct StoredImage {
  containerd::images::Image record;
  // This platform's manifest: the record's target, or the entry of its index for this platform.
  Descriptor manifest_descriptor;
  Manifest manifest;
  ImageConfig config;
  // Bytes of content the image takes in the store: index, manifest, configuration and layers.
  std::int64_t size = 0;
};

common::Result<StoredImage> load_image(const containerd::Client& client,
                                       const containerd::images::Image& record);

// An image by name ("busybox", "127.0.0.1:5000/x:1") or by id ("sha256:<hex>" or a unique prefix
// of the hex digits, at least 12 of them). Empty when nothing matches.
common::Result<std::optional<containerd::images::Image>> find_image(
    const containerd::Client& client, std::string_view text);

// Seconds since the epoch for an RFC 3339 time ("2024-01-02T03:04:05.123Z"); empty if malformed.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

}  // namespace tarnel::agent::images
