#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.hpp"
#include "daemon/store/file_lock.hpp"
#include "daemon/store/vm_store.hpp"

namespace tarnel::daemon {

// The daemon's one VM, "alpine", together with the daemon's SSH identity, ready to run. Holds
// the daemon lock of the VM root and the VM's own lock until it is dropped.
class ManagedVm {
 public:
  static constexpr std::string_view name = "alpine";

  // Takes the daemon lock, creates or checks the SSH identity, creates the VM from `image`
  // (the built-in disk when none is given) if it does not exist yet, locks it and brings its
  // seed to the current provisioning. The resource caps matter only for a new VM.
  static boost::asio::awaitable<common::Result<ManagedVm>> ensure(
      const VmStore& store, const std::optional<std::filesystem::path>& image, std::uint32_t cpus,
      std::uint64_t memory_mib, std::uint64_t disk_gib);

  const std::filesystem::path& directory() const { return directory_; }
  const std::filesystem::path& private_key() const { return private_key_; }

 private:
  ManagedVm(std::filesystem::path directory, std::filesystem::path private_key,
            FileLock daemon_lock, FileLock vm_lock)
      : directory_(std::move(directory)),
        private_key_(std::move(private_key)),
        vm_lock_(std::move(vm_lock)),
        daemon_lock_(std::move(daemon_lock)) {}

  std::filesystem::path directory_;
  std::filesystem::path private_key_;
  // Members go in reverse order: the daemon lock is released first, then the VM's.
  FileLock vm_lock_;
  FileLock daemon_lock_;
};

}  // namespace tarnel::daemon
