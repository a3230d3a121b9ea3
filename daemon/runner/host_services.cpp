/*
 * Starts everything the daemon serves on the host for one VM, on one executor and in a fixed
 * order: the shared runtime, its connection-sharing task, the control server, the Docker socket,
 * the builder socket, and last the runtime monitor. A bind failure returns its error at once. The
 * partly filled local is then destroyed, which drops what was already started in reverse member
 * order.
 */
#include "daemon/runner/host_services.hpp"

#include "daemon/runtime/monitor.hpp"

namespace tarnel::daemon::runner {

common::Result<HostServices> HostServices::start(const boost::asio::any_io_executor& executor,
                                                 const std::filesystem::path& vm_root,
                                                 const VmConfig& config,
                                                 Watch<api::Metrics> metrics,
                                                 std::vector<shares::SharedRoot> vm_shares) {
  HostServices services;
  services.runtime_ = Runtime::create(executor, vm_root, config.id, {}, std::move(vm_shares));
  services.connection_sharing_ = services.runtime_->share_connection();

  auto control = control::Server::bind(executor, vm_root, std::move(metrics), services.runtime_);
  if (!control) return std::unexpected(control.error());
  services.control_ = std::move(*control);

  auto docker = relay::DockerSocket::bind(executor, vm_root, services.runtime_);
  if (!docker) return std::unexpected(docker.error());
  services.docker_.emplace(std::move(*docker));

  auto builder = relay::BuilderSocket::bind(executor, vm_root, services.runtime_);
  if (!builder) return std::unexpected(builder.error());
  services.builder_.emplace(std::move(*builder));

  // The monitor is handed to the control server only after every socket is bound, so an early
  // return never leaves one running.
  services.control_->keep_monitor(start_monitor(services.runtime_));
  return services;
}

}  // namespace tarnel::daemon::runner
