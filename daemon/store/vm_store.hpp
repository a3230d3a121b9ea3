#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "daemon/store/file_lock.hpp"
#include "daemon/store/vm_config.hpp"

namespace tarnel::daemon {

// Writes the first documents of a new VM's seed directory (meta-data, user-data,
// network-config). The directory exists (mode 0700) when this is called; `public_key` is the
// normalised key the VM's user must accept. Provisioning supplies the writer.
using SeedWriter =
    std::function<common::Result<void>(const std::filesystem::path& seed_directory,
                                       const VmConfig& config, std::string_view public_key)>;

struct VmCreateRequest {
  std::string name;
  std::filesystem::path image;  // a raw GPT disk
  std::string public_key;       // OpenSSH text, normalised by create
  std::uint32_t cpus = 2;
  std::uint64_t memory_mib = 2048;
  std::uint64_t disk_gib = 256;
  SeedWriter write_seed;
};

// The VM root directory and the VMs in it: one directory per VM with its config.json,
// vm.lock, disk.raw and seed/. Holds nothing but the root path; every call reads the disk.
class VmStore {
 public:
  explicit VmStore(std::filesystem::path root) : root_(std::move(root)) {}

  const std::filesystem::path& root() const { return root_; }

  // <root>/<name>, which must be a real directory (a symlink is refused).
  common::Result<std::filesystem::path> directory(std::string_view name) const;

  // Reads and checks config.json. Not locked: works while the VM runs.
  common::Result<VmConfig> load(std::string_view name) const;

  // Locks <name>/vm.lock: one runner per VM, and no reconfiguring while it runs. Keep the
  // returned lock for as long as the VM runs or changes.
  common::Result<FileLock> acquire(std::string_view name) const;

  // New CPU and/or memory caps for a stopped VM; returns the configuration as saved.
  common::Result<VmConfig> configure(std::string_view name, std::optional<std::uint32_t> cpus,
                                     std::optional<std::uint64_t> memory_mib) const;

  // Imports the raw disk as a new VM, built in a staging directory and moved into place only
  // when complete; returns the new VM directory.
  common::Result<std::filesystem::path> create(const VmCreateRequest& request) const;

 private:
  std::filesystem::path root_;
};

}  // namespace tarnel::daemon
