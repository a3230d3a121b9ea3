/*
 * Clears what an earlier agent left behind: it lists every ingest, then every lease, of the
 * client's namespace, aborts or deletes only those whose names carry the agent's prefix, and
 * counts each one removed. The first failing call stops the sweep and returns its error, with the
 * rest left in place.
 */
#include "guest-agent/containerd/interrupted_work.hpp"

#include "guest-agent/containerd/content.hpp"
#include "guest-agent/containerd/leases.hpp"

namespace tarnel::agent::containerd {

Result<RemovedWork> remove_interrupted_work(const Client& client) {
  RemovedWork removed;
  auto refs = content::ingest_refs(client);
  if (!refs) return std::unexpected(refs.error());
  for (const auto& ref : *refs) {
    // Unprefixed refs belong to other clients and are left alone.
    if (!ref.starts_with(own_work_prefix)) continue;
    if (auto aborted = content::abort_ingest(client, ref); !aborted) {
      return std::unexpected(aborted.error());
    }
    ++removed.ingests;
  }
  auto ids = leases::lease_ids(client);
  if (!ids) return std::unexpected(ids.error());
  for (const auto& id : *ids) {
    if (!id.starts_with(own_work_prefix)) continue;
    // Without waiting: nothing of ours runs yet that a collection could get in the way of.
    if (auto deleted = leases::remove(client, id, false); !deleted) {
      return std::unexpected(deleted.error());
    }
    ++removed.leases;
  }
  return removed;
}

}  // namespace tarnel::agent::containerd
