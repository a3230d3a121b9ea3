#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <memory>

#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon::relay {

// Serves one client connection of the Docker socket: its request is relayed to the guest and
// the response back; failures before any response byte are answered by the host.
boost::asio::awaitable<void> serve_docker_client(
    std::shared_ptr<Runtime> runtime, boost::asio::local::stream_protocol::socket client);

}  // namespace tarnel::daemon::relay
