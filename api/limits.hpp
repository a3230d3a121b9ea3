#pragma once

#include <cstddef>

namespace tarnel::api {

// Largest serialised request object, newline not counted, on every hop.
inline constexpr std::size_t max_request_bytes = 131'072;
// Largest event line the client reads from the daemon and the daemon from the guest.
inline constexpr std::size_t max_event_bytes = 1'048'576;
// Largest metrics reply line.
inline constexpr std::size_t max_metrics_bytes = 16'384;
// Every buffered reader of a protocol stream uses this much buffer.
inline constexpr std::size_t reader_buffer_bytes = 8'192;

// Docker API connections served at a time: each is one exchange through the host's relay to the
// guest agent, which gives each a request slot. `docker run` holds two for the life of its
// container (attach and wait), so 64 runs at once need some 200.
inline constexpr std::size_t max_docker_connections = 256;

}  // namespace tarnel::api
