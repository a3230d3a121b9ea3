/*
 * Builds the text of a container's hosts file and writes it over the existing file in place.
 */
#include "guest-agent/containers/hosts_file.hpp"

#include <fcntl.h>

#include <span>

#include "common/durable_file.hpp"

namespace tarnel::agent {

std::string render_hosts(const std::vector<HostsEntry>& entries) {
  // The two localhost lines come first, even when there are no entries.
  std::string text = "127.0.0.1 localhost\n::1 localhost\n";
  for (const auto& entry : entries) {
    if (entry.address.empty() || entry.names.empty()) continue;
    text += entry.address;
    for (const auto& name : entry.names) text += " " + name;
    text += "\n";
  }
  return text;
}

common::Result<void> rewrite_mounted_file(const std::filesystem::path& path,
                                          const std::string& text) {
  // O_TRUNC empties the same inode instead of making a new one; a write failing after this leaves
  // the file partly written.
  common::File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file) return std::unexpected(common::Error::last_os_error("writing " + path.string()));
  return common::write_all(file.fd(), std::as_bytes(std::span(text.data(), text.size())));
}

}  // namespace tarnel::agent
