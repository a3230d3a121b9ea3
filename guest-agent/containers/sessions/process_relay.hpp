#pragma once

#include <boost/asio/awaitable.hpp>

#include "common/error.hpp"
#include "guest-agent/containers/logs/output_tap.hpp"
#include "guest-agent/containers/sessions/session_hub.hpp"
#include "guest-agent/containers/sessions/session_process.hpp"

namespace tarnel::agent::sessions {

// Runs the output side of a process that has its own output streams (an extra process in a
// container): hands what it writes to `output` until both streams end, and returns its exit
// status. Output that a descendant keeps writing after the process has exited is given up
// 2 seconds after the exit.
boost::asio::awaitable<common::Result<int>> relay_process(OutputTap& output,
                                                          SessionProcess& process);

// The same for a process that sessions attach to: the hub then finishes with its exit status,
// or as failed when that cannot be learnt.
boost::asio::awaitable<void> relay_to_hub(SessionHub& hub, SessionProcess& process);

}  // namespace tarnel::agent::sessions
