/*
 * Copies the embedded, gzip-compressed guest agent into a VM's seed directory, and writes nothing
 * when the staged file already matches it byte for byte.
 */
#include "daemon/provision/guest_agent.hpp"

#include <algorithm>
#include <string>

#include "common/durable_file.hpp"
#include "common/embedded.hpp"
#include "daemon/provision/seed_iso.hpp"

TARNEL_DECLARE_EMBEDDED(compressed_guest_agent);

namespace tarnel::daemon::guest_agent {

std::span<const std::byte> compressed() { return TARNEL_EMBEDDED_BYTES(compressed_guest_agent); }

common::Result<void> stage(const std::filesystem::path& seed_directory) {
  std::filesystem::path staged = seed_directory / "tarnel-agent.gz";
  std::span<const std::byte> agent = compressed();
  if (auto current = common::read_file(staged);
      current && std::ranges::equal(std::as_bytes(std::span(*current)), agent)) {
    return {};
  }
  // The seed directory is `<vm>/seed`, so its parent is the VM directory that holds seed.iso. The
  // image is dropped before the file changes, so the next start rebuilds it with the new agent.
  if (auto dropped = discard_seed_iso(seed_directory.parent_path()); !dropped) return dropped;
  return common::replace_file(staged, agent);
}

}  // namespace tarnel::daemon::guest_agent
