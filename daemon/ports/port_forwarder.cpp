/*
 * Keeps one loopback listener and accept task for each published host port, tied to the container
 * that owns it. Changes go through lock(), which pairs the async mutex guard with state_, so
 * reconcile, reserve_locked and commit work on the map while holding it. refresh turns a guest
 * container list into desired ports and reconciles against it. A starting container reserves its
 * ports first, with the lock and new listeners kept inside the Reservation, and then commits them.
 * All forwarders share connections_, so the connection limit counts across every port.
 */
#include "daemon/ports/port_forwarder.hpp"

#include <fmt/format.h>

namespace tarnel::daemon::ports {

namespace asio = boost::asio;
using asio::ip::address_v4;

PortForwarder::PortForwarder(const asio::any_io_executor& executor)
    : executor_(executor), lock_(executor) {}

asio::awaitable<LockedState> PortForwarder::lock() {
  // lock_ is awaited before state_ is wrapped, so state_ is reached through this path only while
  // locked.
  co_return LockedState(co_await lock_.lock(), state_);
}

asio::awaitable<common::Result<void>> PortForwarder::refresh(const nlohmann::json& containers,
                                                             address_v4 guest_address) {
  auto desired = desired_ports(containers);
  if (!desired) co_return std::unexpected(desired.error());
  auto state = co_await lock();
  // The keep set is empty, so every listener of a dropped forwarder is released and the returned
  // map is discarded.
  auto kept = co_await reconcile(state, *desired, {}, guest_address);
  if (!kept) co_return std::unexpected(kept.error());
  co_return common::Result<void>();
}

// Example: with forwarders {80:A, 443:B}, desired {443:C, 8080:C} and keep {80}, this binds 8080,
// stops 80 and hands back its listener, restarts 443 for C and starts 8080.
asio::awaitable<common::Result<Listeners>> PortForwarder::reconcile(LockedState& state,
                                                                    const DesiredPorts& desired,
                                                                    const PortSet& keep,
                                                                    address_v4 guest_address) {
  // New listeners are all bound before any forwarder is touched, so a bind failure returns with
  // the state unchanged, and the listeners already in bound are released as the map goes out of
  // scope.
  Listeners bound;
  for (const auto& [port, owner] : desired) {
    if (state->forwarders.contains(port)) continue;
    auto listener = bind(executor_, port);
    if (!listener) co_return std::unexpected(listener.error());
    bound.emplace(port, std::move(*listener));
  }

  Listeners kept;
  // The ports are collected first because extracting from the map while iterating over it would
  // invalidate the iterator.
  std::vector<std::uint16_t> removed;
  for (const auto& [port, forwarder] : state->forwarders) {
    if (!desired.contains(port)) removed.push_back(port);
  }
  for (const auto port : removed) {
    auto forwarder = std::move(state->forwarders.extract(port).mapped());
    // The task has fully ended before its listener is handed back or released.
    co_await forwarder.task.stop();
    if (keep.contains(port)) kept.emplace(port, std::move(forwarder.listener));
  }

  for (const auto& [port, owner] : desired) {
    if (auto existing = state->forwarders.find(port); existing != state->forwarders.end()) {
      co_await update(existing->second, owner, guest_address, port);
    } else {
      // bound.at finds the port: each desired port without a forwarder was bound in the first
      // loop, and the removals only drop ports outside desired.
      state->forwarders.emplace(port, start(owner, std::move(bound.at(port)), guest_address, port));
    }
  }
  co_return kept;
}

common::Result<Reservation> PortForwarder::reserve_locked(LockedState state, std::string_view owner,
                                                          PortSet requested, Listeners at_hand) {
  for (const auto port : requested) {
    if (auto existing = state->forwarders.find(port); existing != state->forwarders.end()) {
      // A port already forwarded for the same owner needs no new listener; commit updates it in
      // place.
      if (existing->second.owner == owner) continue;
      return common::fail(fmt::format("127.0.0.1:{} is already published by container {}", port,
                                      existing->second.owner));
    }
    // Listeners passed in through at_hand are reused rather than binding the port a second time.
    if (at_hand.contains(port)) continue;
    auto listener = bind(executor_, port);
    if (!listener) return std::unexpected(listener.error());
    at_hand.emplace(port, std::move(*listener));
  }
  // The lock moves into the Reservation, so no other change can happen before the commit or until
  // the reservation is dropped.
  return Reservation{std::move(state), std::move(requested), std::move(at_hand)};
}

asio::awaitable<common::Result<void>> PortForwarder::commit(Reservation reservation,
                                                            std::string_view owner,
                                                            address_v4 guest_address) {
  // This check runs before anything changes. On failure the dropped reservation releases its
  // listeners and the lock.
  if (owner.empty()) co_return common::fail("port reservation requires a container owner");
  auto& forwarders = reservation.state->forwarders;
  for (const auto port : reservation.requested) {
    if (auto existing = forwarders.find(port); existing != forwarders.end()) {
      co_await update(existing->second, owner, guest_address, port);
    } else {
      // reserve_locked placed each requested port that has no forwarder in the listeners, and the
      // lock held since then keeps that true, so at() finds it.
      forwarders.emplace(
          port, start(std::string(owner), reservation.listeners.at(port), guest_address, port));
    }
  }
  co_return common::Result<void>();
}

asio::awaitable<void> PortForwarder::update(Forwarder& forwarder, std::string_view owner,
                                            address_v4 guest_address, std::uint16_t port) {
  // A finished task is restarted even when nothing else differs, which revives a forwarder whose
  // accept loop has ended.
  if (forwarder.port == port && forwarder.guest_address == guest_address &&
      forwarder.owner == owner && !forwarder.task.finished()) {
    co_return;
  }
  // The old task is fully stopped before the new one starts on the same listener, so two accept
  // loops never share that listener.
  co_await forwarder.task.stop();
  forwarder.owner = owner;
  forwarder.guest_address = guest_address;
  forwarder.port = port;
  forwarder.task =
      spawn_forwarder(executor_, forwarder.listener, {guest_address, port}, connections_);
}

Forwarder PortForwarder::start(std::string owner, Listener listener, address_v4 guest_address,
                               std::uint16_t port) {
  // The task gets its own copy of the listener pointer, and the Forwarder keeps the other, so the
  // socket outlives task restarts.
  auto task = spawn_forwarder(executor_, listener, {guest_address, port}, connections_);
  return Forwarder{std::move(owner), std::move(listener), std::move(task), guest_address, port};
}

}  // namespace tarnel::daemon::ports
