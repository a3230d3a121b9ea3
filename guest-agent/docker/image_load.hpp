#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "guest-agent/docker/docker_events.hpp"
#include "guest-agent/docker/docker_request.hpp"
#include "guest-agent/engine.hpp"

namespace tarnel::agent::docker {

// The largest image archive POST /images/load takes: 16 GiB.
inline constexpr std::uint64_t max_image_archive_bytes = 17'179'869'184;

// POST /images/load: the body streams into containerd as it arrives, never held whole; each
// imported image is answered as {"stream": "Loaded image: <name>\n"} and published as a "load"
// event. A client that leaves before the whole archive has arrived leaves no image behind.
boost::asio::awaitable<void> load_images(DockerRequest& request, const Engine& engine,
                                         DockerEvents& events);

}  // namespace tarnel::agent::docker
