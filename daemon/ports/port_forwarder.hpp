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
#include "common/limiter.hpp"
#include "common/task.hpp"
#include "daemon/ports/port_lists.hpp"
#include "daemon/ports/tcp_relay.hpp"
#include "nlohmann/json.hpp"

// Published ports: every host port that a live container publishes in the guest is listened on
// at 127.0.0.1 and forwarded to the guest's address on the same port.
namespace tarnel::daemon::ports {

using Listeners = std::map<std::uint16_t, Listener>;

// Forwarded connections open at a time, over all ports.
inline constexpr std::size_t max_forwarded_connections = 256;

struct Forwarder {
  std::string owner;
  Listener listener;
  common::Task task;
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
  common::Limiter connections_{max_forwarded_connections};
};

}  // namespace tarnel::daemon::ports
