/*
 * Gets the daemon's one managed VM ready to run. It takes the daemon lock of the VM root, and if
 * the VM exists it locks it and checks whether the seed is already tied to a daemon key. Only then
 * does it ensure the SSH identity, create the VM when it is absent, and refresh the seed with that
 * identity's public key. The seed check comes before the identity so that a managed VM is never
 * given a newly generated key. The VM lock is held before the seed is read or rewritten.
 */
#include "daemon/provision/managed.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "common/durable_file.hpp"
#include "common/private_directories.hpp"
#include "daemon/provision/seed.hpp"
#include "daemon/provision/ssh_identity.hpp"
#include "daemon/store/alpine.hpp"

namespace tarnel::daemon {
namespace {

namespace fs = std::filesystem;
using common::Result;

// Whether the VM's seed is already in the managed form, i.e. tied to the daemon's key.
Result<bool> has_managed_seed(const fs::path& vm_directory) {
  // A VM directory without meta-data makes this an error, not false.
  auto text = common::read_file(vm_directory / "seed" / "meta-data");
  if (!text) return std::unexpected(text.error());
  try {
    // Malformed JSON throws here and becomes an error. A document that parses but has no managed
    // instance-id simply gives false.
    seed::Document meta_data = seed::Document::parse(*text);
    return meta_data.is_object() && meta_data.contains("instance-id") &&
           seed::is_managed_instance_id(meta_data["instance-id"]);
  } catch (const seed::Document::exception& e) {
    return common::fail(e.what());
  }
}

Result<void> create_vm(const VmStore& store, const std::optional<fs::path>& image,
                       const std::string& public_key, std::uint32_t cpus, std::uint64_t memory_mib,
                       std::uint64_t disk_gib) {
  // The built-in disk is unpacked next to the VMs, so the copy into the VM stays on one file
  // system; the temporary file goes away when this function returns.
  std::optional<common::TemporaryFile> unpacked;
  // With no image given, the built-in disk is extracted into the store root. `unpacked` owns the
  // temporary file, which keeps it alive until store.create has copied it.
  if (!image) {
    auto extracted = alpine::extract_builtin_disk(store.root());
    if (!extracted) return std::unexpected(extracted.error());
    unpacked.emplace(std::move(*extracted));
  }
  // write_seed lets the store fill the new VM's seed directory with the initial documents, which
  // authorise `public_key`.
  VmCreateRequest request{.name = std::string(ManagedVm::name),
                          .image = image ? *image : unpacked->path(),
                          .public_key = public_key,
                          .cpus = cpus,
                          .memory_mib = memory_mib,
                          .disk_gib = disk_gib,
                          .write_seed = seed::write_initial};
  // The VM is not locked yet; ensure acquires its lock after creation succeeds.
  auto created = store.create(request);
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace

boost::asio::awaitable<Result<ManagedVm>> ManagedVm::ensure(const VmStore& store,
                                                            const std::optional<fs::path>& image,
                                                            std::uint32_t cpus,
                                                            std::uint64_t memory_mib,
                                                            std::uint64_t disk_gib) {
  const fs::path& root = store.root();
  if (auto made = common::create_private_directories(root); !made)
    co_return std::unexpected(made.error());
  // The daemon lock is taken before the VM is inspected or created. If it cannot be taken, ensure
  // returns that error before touching anything else in the root.
  auto daemon_lock = FileLock::acquire(root / ".daemon.lock");
  if (!daemon_lock) co_return std::unexpected(daemon_lock.error());

  std::optional<FileLock> vm_lock;
  bool managed_seed = false;
  struct stat info {};
  // lstat does not follow a symlink, so any entry named after the VM counts as present. ENOENT
  // leads to creation; any other stat failure is returned as the OS error.
  if (::lstat((root / name).c_str(), &info) == 0) {
    auto locked = store.acquire(name);
    if (!locked) co_return std::unexpected(locked.error());
    vm_lock.emplace(std::move(*locked));
    auto directory = store.directory(name);
    if (!directory) co_return std::unexpected(directory.error());
    auto managed = has_managed_seed(*directory);
    if (!managed) co_return std::unexpected(managed.error());
    managed_seed = *managed;
  } else if (errno != ENOENT) {
    co_return std::unexpected(common::Error::last_os_error());
  }

  // A VM whose seed is tied to the daemon's key must never get a freshly generated one.
  auto identity = co_await ensure_ssh_identity(root, !managed_seed);
  if (!identity) co_return std::unexpected(identity.error());

  // No VM lock here means the VM did not exist at the check above, so it is created now and then
  // locked.
  if (!vm_lock) {
    if (auto created = create_vm(store, image, identity->public_key, cpus, memory_mib, disk_gib);
        !created) {
      co_return std::unexpected(created.error());
    }
    auto locked = store.acquire(name);
    if (!locked) co_return std::unexpected(locked.error());
    vm_lock.emplace(std::move(*locked));
  }

  auto directory = store.directory(name);
  if (!directory) co_return std::unexpected(directory.error());
  auto config = store.load(name);
  if (!config) co_return std::unexpected(config.error());
  // refresh writes nothing when the seed is already current. Otherwise it rewrites the seed, which
  // requires the VM lock held at this point.
  if (auto refreshed = seed::refresh(*directory, config->id, identity->public_key); !refreshed) {
    co_return std::unexpected(refreshed.error());
  }
  // Both locks move into the result and stay held for as long as it exists.
  ManagedVm managed(*directory, identity->private_key, std::move(*daemon_lock),
                    std::move(*vm_lock));
  co_return managed;
}

}  // namespace tarnel::daemon
