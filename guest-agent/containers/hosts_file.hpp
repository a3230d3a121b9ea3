#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarnel::agent {

// One line of a hosts file: an address and the names that lead to it.
struct HostsEntry {
  std::string address;
  std::vector<std::string> names;
};

// The localhost lines, then one line per entry (entries without an address are left out).
std::string render_hosts(const std::vector<HostsEntry>& entries);

// Rewrites the file in place: it is bind-mounted into a running container, which keeps
// seeing the same file only as long as it is not replaced by another.
common::Result<void> rewrite_mounted_file(const std::filesystem::path& path,
                                          const std::string& text);

}  // namespace tarnel::agent
