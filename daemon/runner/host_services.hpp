#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>
#include <optional>

#include "api/metrics.hpp"
#include "common/error.hpp"
#include "common/task.hpp"
#include "daemon/control/server.hpp"
#include "daemon/control/watch.hpp"
#include "daemon/relay/builder_socket.hpp"
#include "daemon/relay/docker_socket.hpp"
#include "daemon/runtime/runtime.hpp"
#include "daemon/store/vm_config.hpp"

namespace tarnel::daemon::runner {

// What the daemon offers on the host while it runs a VM: the guest runtime, the control,
// Docker and builder sockets, and the runtime monitor. Dropping it stops them in the reverse
// order and removes the socket files.
class HostServices {
 public:
  // Starts them in their order; a failure stops what was already started. `vm_shares`: the
  // shared roots the VM starts with.
  static common::Result<HostServices> start(const boost::asio::any_io_executor& executor,
                                            const std::filesystem::path& vm_root,
                                            const VmConfig& config, Watch<api::Metrics> metrics,
                                            std::vector<shares::SharedRoot> vm_shares);

  Runtime& runtime() { return *runtime_; }

 private:
  HostServices() = default;

  // Members go in start order: they are dropped in reverse.
  std::shared_ptr<Runtime> runtime_;
  // One SSH connection the guest calls share once the guest's address is known.
  common::Task connection_sharing_;
  std::unique_ptr<control::Server> control_;
  std::optional<relay::DockerSocket> docker_;
  std::optional<relay::BuilderSocket> builder_;
};

}  // namespace tarnel::daemon::runner
