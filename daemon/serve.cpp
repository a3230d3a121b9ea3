#include "daemon/serve.hpp"

#include "common/log.hpp"
#include "daemon/provision/managed.hpp"
#include "daemon/runner/foreground_runner.hpp"
#include "daemon/runner/platform_words.hpp"
#include "daemon/store/vm_store.hpp"

namespace tarnel::daemon {

boost::asio::awaitable<common::Result<void>> serve(ServeArgs args) {
  VmStore store(args.vm_root);
  auto managed =
      co_await ManagedVm::ensure(store, args.image, args.cpus, args.memory_mib, args.disk_gib);
  if (!managed) co_return std::unexpected(managed.error());
  common::log::info(
      runner::log_target(), "Managed VM and SSH identity ready",
      {{"vm", std::string(ManagedVm::name)}, {"private_key", managed->private_key().string()}});
  // The locks stay held until the VM has stopped and are released on return.
  co_return co_await runner::run_in_foreground(store, std::string(ManagedVm::name), true);
}

}  // namespace tarnel::daemon
