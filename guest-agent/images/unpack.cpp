/*
 * Unpacks image layers into overlayfs snapshots in containerd, each named by its chain id. For a
 * layer with no snapshot yet, it waits on layer_ready, prepares a working snapshot on the previous
 * chain id, and applies the layer into its mounts. It commits under the chain id only when the
 * applied digest equals the diff id.
 */
#include "guest-agent/images/unpack.hpp"

#include <github.com/containerd/containerd/api/types/mount.pb.h>

#include "common/random.hpp"
#include "fmt/format.h"
#include "guest-agent/containerd/diff.hpp"
#include "guest-agent/containerd/snapshots.hpp"

namespace tarnel::agent::images {
namespace snapshots = containerd::snapshots;

// For example, "containerd.io/gc.ref.snapshot.overlayfs".
std::string snapshot_gc_label() {
  return std::string("containerd.io/gc.ref.snapshot.") + snapshotter;
}

common::Result<void> unpack_layers(
    const containerd::Client& client, const std::vector<Descriptor>& layers,
    const std::vector<std::string>& diff_ids,
    const std::function<common::Result<void>(std::size_t)>& layer_ready) {
  if (layers.size() != diff_ids.size()) {
    return common::fail("image manifest and configuration disagree on the number of layers");
  }
  const auto chain = chain_ids(diff_ids);
  std::string parent;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    auto existing = snapshots::stat(client, snapshotter, chain[i]);
    if (!existing) return std::unexpected(existing.error());
    if (!*existing) {
      if (auto ready = layer_ready(i); !ready) return ready;
      // The random part keeps working keys distinct when two unpacks prepare the same layer at
      // once.
      const auto key = fmt::format("tarnel-extract-{}-{}", common::random_hex(4), chain[i]);
      auto mounts = snapshots::prepare(client, snapshotter, key, parent);
      if (!mounts) return std::unexpected(mounts.error());
      auto applied = containerd::diff::apply(client, layers[i], *mounts);
      const bool matches = applied && applied->digest == diff_ids[i];
      // When the digest does not match, committed is false, which sends the working snapshot to
      // removal below without committing.
      auto committed = matches ? snapshots::commit(client, snapshotter, chain[i], key) : false;
      // A snapshot that another unpack committed first is as good as ours.
      if (!committed || !*committed) (void)snapshots::remove(client, snapshotter, key);
      if (!applied) return std::unexpected(applied.error());
      if (!matches) {
        return common::fail("layer " + layers[i].digest + " unpacks to " + applied->digest +
                            ", but the image configuration says " + diff_ids[i]);
      }
      if (!committed) return std::unexpected(committed.error());
    }
    // The parent advances for layers that already existed too, so the next layer stacks on the
    // right chain.
    parent = chain[i];
  }
  return {};
}

}  // namespace tarnel::agent::images
