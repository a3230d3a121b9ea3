/*
 * Claims the host ports a container publishes before the guest is asked to start it. claim_start
 * reads the guest's container list, picks the referenced container and collects its TCP host
 * ports. It then rejects any port another container already holds, locks the forwarder, reconciles
 * it and reserves the ports. The StartClaim it returns carries the operation lock and the
 * reservation until complete is called with the guest's status.
 */
#include "daemon/relay/start_interception.hpp"

#include <fmt/format.h>

#include <vector>

#include "daemon/ports/port_lists.hpp"
#include "daemon/runtime/container_lookup.hpp"

namespace tarnel::daemon::relay {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The TCP host ports a container publishes, in the order it lists them.
common::Result<std::vector<std::uint16_t>> published_ports(const json& container) {
  const auto ports = container.find("ports");
  // A missing or non-array ports member is an error, not a container that publishes nothing; only
  // an empty array yields no ports.
  if (ports == container.end() || !ports->is_array())
    return common::fail("Missing container ports");
  std::vector<std::uint16_t> host_ports;
  for (const auto& published : *ports) {
    // One non-TCP entry fails the whole list, so a container that also publishes a UDP port cannot
    // be claimed at all.
    if (!published.is_object() || published.value("protocol", json()) != "tcp")
      return common::fail("Unsupported port protocol");
    const auto port = published.find("host_port");
    const auto number = port == published.end() ? std::nullopt : ports::port_number(*port);
    if (!number) return common::fail("Invalid host port");
    host_ports.push_back(*number);
  }
  return host_ports;
}

}  // namespace

asio::awaitable<common::Result<void>> StartClaim::complete(ports::PortForwarder& forwarder,
                                                           std::uint16_t status) && {
  // Moved into locals so that both are released when this coroutine ends on every path, the
  // reservation before the operation lock, as locals go in reverse order.
  auto operation = std::move(operation_);
  auto reservation = std::move(reservation_);
  // A status of 204 commits; 304 or 500 returns success here and lets the reservation drop, which
  // releases the ports.
  if (!reservation || status < 200 || status > 299) co_return common::Result<void>();
  co_return co_await forwarder.commit(std::move(*reservation), container_id_, guest_address_);
}

asio::awaitable<common::Result<StartClaim>> claim_start(Runtime& runtime,
                                                        common::AsyncMutex::Guard operation,
                                                        std::string reference) {
  const auto guest = runtime.address();
  if (!guest) co_return std::unexpected(guest.error());
  auto containers = co_await runtime.list_containers();
  if (!containers) co_return std::unexpected(containers.error());
  if (!containers->is_array()) co_return common::fail("Invalid guest container list");
  // An empty reference would name every container by its id.
  if (reference.empty()) co_return common::fail("Container not found or ambiguous");
  auto container = find_container(*containers, reference);
  if (!container) co_return std::unexpected(container.error());
  const auto id = container->find("id");
  if (id == container->end() || !id->is_string()) co_return common::fail("Missing container id");
  const auto owner = id->get<std::string>();

  auto host_ports = published_ports(*container);
  if (!host_ports) co_return std::unexpected(host_ports.error());
  // This claim is built without the guard, so the operation lock is released here and other starts
  // do not wait on this one.
  if (host_ports->empty()) co_return StartClaim(owner);
  auto requested = ports::requested_ports(owner, *host_ports);
  if (!requested) co_return std::unexpected(requested.error());
  auto desired = ports::desired_ports(*containers);
  if (!desired) co_return std::unexpected(desired.error());
  // A port desired by a different container fails the start and names that holder; a port already
  // held by this same container passes.
  for (const auto port : *requested) {
    const auto holder = desired->find(port);
    if (holder != desired->end() && holder->second != owner) {
      co_return common::fail(
          fmt::format("127.0.0.1:{} is already published by container {}", port, holder->second));
    }
  }

  auto& forwarder = runtime.ports();
  auto state = co_await forwarder.lock();
  auto kept = co_await forwarder.reconcile(state, *desired, *requested, *guest);
  if (!kept) co_return std::unexpected(kept.error());
  // The locked forwarding state is moved into the reservation, so it stays locked until the claim
  // completes or is dropped.
  auto reservation =
      forwarder.reserve_locked(std::move(state), owner, std::move(*requested), std::move(*kept));
  if (!reservation) co_return std::unexpected(reservation.error());
  co_return StartClaim(std::move(operation), std::move(*reservation), *guest, owner);
}

}  // namespace tarnel::daemon::relay
