#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "common/async_mutex.hpp"
#include "common/error.hpp"
#include "daemon/ports/port_forwarder.hpp"
#include "daemon/runtime/runtime.hpp"

// Container starts on the Docker socket: the host ports of the container are claimed before
// the guest starts it, so that a taken port fails the start the way Docker does and a
// successful start is published at once.
namespace tarnel::daemon::relay {

// What a start holds from its preflight until its final status: the runtime's operation lock
// and the reserved ports, with the forwarding state locked. Dropping it releases both. A start
// of a container that publishes no port holds neither: it has nothing to claim, and the starts
// that wait for the lock need not wait for the guest to start it.
class StartClaim {
 public:
  StartClaim(common::AsyncMutex::Guard operation, ports::Reservation reservation,
             boost::asio::ip::address_v4 guest_address, std::string container_id)
      : operation_(std::move(operation)),
        reservation_(std::move(reservation)),
        guest_address_(guest_address),
        container_id_(std::move(container_id)) {}
  explicit StartClaim(std::string container_id) : container_id_(std::move(container_id)) {}

  const std::string& container_id() const { return container_id_; }

  // With the guest's final status: a success publishes the ports for the container, anything
  // else releases them.
  boost::asio::awaitable<common::Result<void>> complete(ports::PortForwarder& forwarder,
                                                        std::uint16_t status) &&;

 private:
  // Declared first so that it is released last, after the forwarding state.
  std::optional<common::AsyncMutex::Guard> operation_;
  std::optional<ports::Reservation> reservation_;
  boost::asio::ip::address_v4 guest_address_;
  std::string container_id_;
};

// Resolves `reference` to one container of the guest and claims its host ports, under the
// runtime's operation lock that the caller has taken. An error is the conflict to answer the
// client with; the guest has not been asked to start anything.
boost::asio::awaitable<common::Result<StartClaim>> claim_start(Runtime& runtime,
                                                               common::AsyncMutex::Guard operation,
                                                               std::string reference);

}  // namespace tarnel::daemon::relay
