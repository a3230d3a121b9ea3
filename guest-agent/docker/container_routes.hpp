#pragma once

#include <boost/asio/awaitable.hpp>

#include "guest-agent/docker/route_table.hpp"

namespace tarnel::agent::docker {

// The container routes that stream, each in a file of its own.
boost::asio::awaitable<void> serve_container_logs(AdapterContext& context, DockerRequest& request);
boost::asio::awaitable<void> serve_container_stats(AdapterContext& context, DockerRequest& request);

}  // namespace tarnel::agent::docker
