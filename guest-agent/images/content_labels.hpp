#pragma once

#include <string>
#include <vector>

#include "guest-agent/containerd/content.hpp"
#include "guest-agent/images/manifest.hpp"

namespace tarnel::agent::images {

// containerd keeps content alive through labels that name what it refers to: an image record
// keeps its target, the target keeps what these labels name, and so on down to the snapshots.
inline constexpr const char* uncompressed_label = "containerd.io/uncompressed";

// For an image configuration: its top unpacked snapshot.
containerd::content::Labels config_labels(const std::vector<std::string>& diff_ids);
// For a manifest: its configuration and layers.
containerd::content::Labels manifest_labels(const Manifest& manifest);
// For an index: the manifest chosen for this platform.
containerd::content::Labels index_labels(const std::string& manifest_digest);

// Collects small writes into large ones before they go to the content store: every write is a
// round trip to containerd.
class ContentBuffer {
 public:
  explicit ContentBuffer(containerd::content::Writer& writer) : writer_(writer) {}
  common::Result<void> add(std::string_view data);
  common::Result<void> flush();

 private:
  containerd::content::Writer& writer_;
  std::string pending_;
};

}  // namespace tarnel::agent::images
