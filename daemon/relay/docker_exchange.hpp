#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon::relay {

class TransportSpare;

// Where the connections of one Docker socket take their transports from.
std::shared_ptr<TransportSpare> docker_transports(std::shared_ptr<Runtime> runtime);

// Serves one client connection of the Docker socket: its request is relayed to the guest and
// the response back; failures before any response byte are answered by the host.
boost::asio::awaitable<void> serve_docker_client(
    std::shared_ptr<Runtime> runtime, std::shared_ptr<TransportSpare> transports,
    boost::asio::local::stream_protocol::socket client);

}  // namespace tarnel::daemon::relay
