/*
 * Builds the garbage-collection label sets for image content, and batches bytes bound for a
 * content writer into 1 MiB writes.
 */
#include "guest-agent/images/content_labels.hpp"

#include "guest-agent/images/unpack.hpp"

namespace tarnel::agent::images {
namespace {

constexpr std::size_t write_bytes = 1024 * 1024;

}  // namespace

containerd::content::Labels config_labels(const std::vector<std::string>& diff_ids) {
  if (diff_ids.empty()) return {};
  // The last chain ID names the snapshot with every layer applied.
  return {{snapshot_gc_label(), chain_ids(diff_ids).back()}};
}

containerd::content::Labels manifest_labels(const Manifest& manifest) {
  containerd::content::Labels labels{
      {"containerd.io/gc.ref.content.config", manifest.config.digest}};
  for (std::size_t i = 0; i < manifest.layers.size(); ++i) {
    // Layer keys l.0, l.1 and so on follow the manifest's layer order.
    labels["containerd.io/gc.ref.content.l." + std::to_string(i)] = manifest.layers[i].digest;
  }
  return labels;
}

containerd::content::Labels index_labels(const std::string& manifest_digest) {
  return {{"containerd.io/gc.ref.content.m.0", manifest_digest}};
}

common::Result<void> ContentBuffer::add(std::string_view data) {
  if (pending_.capacity() < write_bytes) pending_.reserve(write_bytes);
  while (!data.empty()) {
    // For example, with 900 KiB pending and 300 KiB given, 124 KiB fill the buffer and are
    // flushed, and 176 KiB stay pending.
    const auto taken = std::min(data.size(), write_bytes - pending_.size());
    pending_.append(data.substr(0, taken));
    data.remove_prefix(taken);
    if (pending_.size() == write_bytes) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
  }
  return {};
}

common::Result<void> ContentBuffer::flush() {
  if (pending_.empty()) return {};
  auto written = writer_.write(pending_);
  // Cleared even when the write failed.
  pending_.clear();
  return written;
}

}  // namespace tarnel::agent::images
