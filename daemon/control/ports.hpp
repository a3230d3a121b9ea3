#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_mutex.hpp"
#include "common/error.hpp"
#include "daemon/control/limiter.hpp"
#include "daemon/control/task.hpp"
#include "nlohmann/json.hpp"

// Published ports: every host port that a live container publishes in the guest is listened on
// at 127.0.0.1 and forwarded to the guest's address on the same port.
namespace tarnel::daemon::ports {

using Listener = std::shared_ptr<boost::asio::ip::tcp::acceptor>;
using Listeners = std::map<std::uint16_t, Listener>;
// Host port -> id of the container that publishes it.
using DesiredPorts = std::map<std::uint16_t, std::string>;
using PortSet = std::set<std::uint16_t>;

// Forwarded connections open at a time, over all ports.
inline constexpr std::size_t max_forwarded_connections = 256;

// A JSON integer from 1 to 65535.
std::optional<std::uint16_t> port_number(const nlohmann::json& value);

// A listening socket on 127.0.0.1:port.
common::Result<Listener> bind(const boost::asio::any_io_executor& executor, std::uint16_t port);

// Accepts on `listener` and forwards each connection to `target` while a permit of `limiter` is
// free. Stopping the task cuts its open connections; the listener stays open.
Task spawn_forwarder(const boost::asio::any_io_executor& executor, Listener listener,
                     boost::asio::ip::tcp::endpoint target, Limiter limiter);

// The TCP host ports of the running and paused containers of a guest container list.
common::Result<DesiredPorts> desired_ports(const nlohmann::json& containers);

// The set of ports a container asks for, refusing zero and repeats.
common::Result<PortSet> requested_ports(const std::optional<std::string>& owner,
                                        const std::vector<std::uint16_t>& ports);

struct Forwarder {
  std::string owner;
  Listener listener;
  Task task;
  boost::asio::ip::address_v4 guest_address;
  std::uint16_t port = 0;
};

struct State {
  std::map<std::uint16_t, Forwarder> forwarders;
};

// The forwarding state while its lock is held; the lock goes with the object.
class LockedState {
 public:
  LockedState(common::AsyncMutex::Guard guard, State& state)
      : guard_(std::move(guard)), state_(&state) {}
  State& operator*() const { return *state_; }
  State* operator->() const { return state_; }

 private:
  common::AsyncMutex::Guard guard_;
  State* state_;
};

// Ports claimed for a container that is about to start: they stay bound and the state stays
// locked until the reservation is committed or dropped.
struct Reservation {
  LockedState state;
  PortSet requested;
  // Listeners for requested ports that have no forwarder yet.
  Listeners listeners;
};

class PortForwarder {
 public:
  explicit PortForwarder(const boost::asio::any_io_executor& executor);

  boost::asio::awaitable<LockedState> lock();

  // Brings the forwarders in line with a guest container list.
  boost::asio::awaitable<common::Result<void>> refresh(const nlohmann::json& containers,
                                                       boost::asio::ip::address_v4 guest_address);

  // Makes the forwarders exactly `desired`, all aimed at `guest_address`. Listeners of removed
  // forwarders whose ports are in `keep` are handed back instead of closed. A port that cannot
  // be bound fails the whole call before anything changes.
  boost::asio::awaitable<common::Result<Listeners>> reconcile(
      LockedState& state, const DesiredPorts& desired, const PortSet& keep,
      boost::asio::ip::address_v4 guest_address);

  // Claims `requested` for `owner`: ports forwarded for someone else are refused, free ones
  // are bound now (or taken from `at_hand`).
  common::Result<Reservation> reserve_locked(LockedState state, std::string_view owner,
                                             PortSet requested, Listeners at_hand);

  // Hands the reserved ports to `owner`, forwarding them to `guest_address`.
  boost::asio::awaitable<common::Result<void>> commit(Reservation reservation,
                                                      std::string_view owner,
                                                      boost::asio::ip::address_v4 guest_address);

 private:
  // Makes `forwarder` forward for `owner` to `guest_address`, restarting its task on the same
  // listener unless it is already doing exactly that.
  boost::asio::awaitable<void> update(Forwarder& forwarder, std::string_view owner,
                                      boost::asio::ip::address_v4 guest_address,
                                      std::uint16_t port);
  Forwarder start(std::string owner, Listener listener, boost::asio::ip::address_v4 guest_address,
                  std::uint16_t port);

  boost::asio::any_io_executor executor_;
  common::AsyncMutex lock_;
  State state_;
  Limiter connections_{max_forwarded_connections};
};

}  // namespace tarnel::daemon::ports
