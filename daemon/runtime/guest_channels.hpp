#pragma once

#include <cstddef>

#include "api/limits.hpp"

namespace tarnel::daemon {

// Every guest call and every Docker or builder connection is one SSH session, and they share
// one connection to the guest: the guest's sshd must take as many sessions on it as the daemon
// can open at once, or the sessions past its limit fall back to logins of their own.

inline constexpr std::size_t max_docker_connections = api::max_docker_connections;
// Buildx clients at a time.
inline constexpr std::size_t max_builder_connections = 32;
// Guest calls that the control socket, the monitor, the start interception and the spare
// Docker transports may have open besides.
inline constexpr std::size_t max_other_guest_calls = 16;

// The sessions the guest's sshd takes on one connection.
inline constexpr std::size_t guest_ssh_sessions =
    max_docker_connections + max_builder_connections + max_other_guest_calls;

}  // namespace tarnel::daemon
