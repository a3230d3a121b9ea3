#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarnel::agent {

// Where the host's shared directories appear in the guest: the list written at provisioning,
// the mount point of the sharing device and the file system type it must have.
struct SharesSettings {
  std::filesystem::path config = "/etc/tarnel-shares.json";
  std::filesystem::path mount = "/mnt/tarnel-shares";
  std::string fstype = "virtiofs";
};

struct SharedRootEntry {
  std::string source;
  std::string guest;
  std::vector<std::string> aliases;
  // Host paths in the root that may not be bound (the daemon's VM root), by their canonical
  // spelling, which begins with `source`.
  std::vector<std::string> private_paths;
};

// Translates bind sources, which are host paths, into the guest paths of the same directories.
class BindResolver {
 public:
  explicit BindResolver(SharesSettings settings) : settings_(std::move(settings)) {}

  // The guest path of `host_path`, with symbolic links resolved inside its shared root. With
  // `create`, missing directories are made.
  common::Result<std::string> resolve(const std::string& host_path, bool create) const;

 private:
  common::Result<std::vector<SharedRootEntry>> load_roots() const;
  common::Result<void> check_mounted() const;
  std::filesystem::path guest_directory(const SharedRootEntry& root) const;

  SharesSettings settings_;
};

}  // namespace tarnel::agent
