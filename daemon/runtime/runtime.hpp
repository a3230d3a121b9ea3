#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>

#include "api/rpc.hpp"
#include "common/async_mutex.hpp"
#include "common/error.hpp"
#include "common/process.hpp"
#include "common/task.hpp"
#include "daemon/ports/port_forwarder.hpp"
#include "daemon/provision/shares.hpp"
#include "daemon/runtime/connection_sharing.hpp"
#include "daemon/runtime/guest_call.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::daemon {

// What the guest transport program connects the SSH channel to.
enum class TransportMode { rpc, docker, buildkit };

struct RuntimeLimits {
  // A guest call that is not meant to run without end.
  std::chrono::steady_clock::duration guest_operation = std::chrono::seconds(900);
  // The monitor's container list query.
  std::chrono::steady_clock::duration monitor_query = std::chrono::seconds(10);
  std::chrono::steady_clock::duration monitor_interval = std::chrono::seconds(1);
};

// The daemon's handle on the guest: how to reach it over SSH, its address, the lock that
// orders every change of container state, and the published ports. The guest call, the monitor
// and the dispatch live in files of their own and work through this class's public face; the
// members of the same names hand over to them.
class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  // `vm_shares`: the shared roots the VM was started with.
  static std::shared_ptr<Runtime> create(const boost::asio::any_io_executor& executor,
                                         std::filesystem::path root, std::string vm_id,
                                         RuntimeLimits limits = {},
                                         std::vector<shares::SharedRoot> vm_shares = {});

  const std::filesystem::path& root() const { return root_; }
  // What the running VM shares: the configured roots apply only from its next start.
  const std::vector<shares::SharedRoot>& vm_shares() const { return vm_shares_; }

  // The guest's IPv4 address, known once guest telemetry has reported it.
  common::Result<boost::asio::ip::address_v4> address() const;
  void set_address(std::optional<boost::asio::ip::address_v4> address);

  // The OpenSSH command that runs the guest transport program in `mode`, all three streams
  // piped. Fails while the guest address is unknown. While a shared connection to the guest is
  // up, the command opens its channel on it.
  common::Result<common::SpawnOptions> ssh(TransportMode mode) const;
  // The program and the options of every OpenSSH command to the guest, without destination.
  std::vector<std::string> ssh_options() const;

  // Lets the guest calls share one SSH connection for as long as the task is kept.
  common::Task share_connection() { return ConnectionSharing::keep(shared_from_this()); }
  ConnectionSharing& connection_sharing() { return sharing_; }

  // One guest RPC call; output events go to `events` when given.
  boost::asio::awaitable<common::Result<nlohmann::json>> request(api::Request request,
                                                                 EventSender events = nullptr);
  boost::asio::awaitable<common::Result<nlohmann::json>> list_containers();

  // Serves one control request other than vm.metrics: local share methods, or a guest call
  // with the host-side work around it.
  boost::asio::awaitable<common::Result<nlohmann::json>> dispatch(api::Request request,
                                                                  EventSender events);

  // Keeps port forwarding in step with the guest once a second until the task is dropped.
  common::Task monitor();

  const boost::asio::any_io_executor& executor() const { return executor_; }
  const RuntimeLimits& limits() const { return limits_; }
  common::AsyncMutex& operation_lock() { return operation_lock_; }
  ports::PortForwarder& ports() { return ports_; }
  // The outcome of the monitor's last pass.
  std::optional<std::string> forwarding_error() const;
  void set_forwarding_error(std::optional<std::string> error);

  Runtime(const boost::asio::any_io_executor& executor, std::filesystem::path root,
          std::string vm_id, RuntimeLimits limits, std::vector<shares::SharedRoot> vm_shares);

 private:
  boost::asio::any_io_executor executor_;
  std::filesystem::path root_;
  std::string vm_id_;
  RuntimeLimits limits_;
  std::vector<shares::SharedRoot> vm_shares_;
  common::AsyncMutex operation_lock_;
  ports::PortForwarder ports_;
  ConnectionSharing sharing_;
  mutable std::shared_mutex address_mutex_;
  std::optional<boost::asio::ip::address_v4> address_;
  mutable std::shared_mutex forwarding_error_mutex_;
  std::optional<std::string> forwarding_error_;
};

}  // namespace tarnel::daemon
