#include "daemon/serve.hpp"

#include "common/log.hpp"
#include "daemon/provision/managed.hpp"
#include "daemon/store/vm_store.hpp"

namespace tarnel::daemon {

boost::asio::awaitable<common::Result<void>> serve(ServeArgs args) {
  VmStore store(args.vm_root);
  auto managed =
      co_await ManagedVm::ensure(store, args.image, args.cpus, args.memory_mib, args.disk_gib);
  if (!managed) co_return std::unexpected(managed.error());
  common::log::info(
      "tarneld::runner::macos", "Managed VM and SSH identity ready",
      {{"vm", std::string(ManagedVm::name)}, {"private_key", managed->private_key().string()}});
  // The foreground runner is not part of this build yet; the locks are released on return.
  co_return common::fail("Running the managed VM is not available yet");
}

}  // namespace tarnel::daemon
