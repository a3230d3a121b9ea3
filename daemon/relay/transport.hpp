#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "common/error.hpp"
#include "common/process.hpp"
#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon::relay {

// The SSH process that carries one client connection into the guest, with its standard
// input and output open.
struct TransportNames {
  std::string_view missing_input;
  std::string_view missing_output;
};
common::Result<common::Child> open_transport(Runtime& runtime, TransportMode mode,
                                             TransportNames names);
// The same for a command of `Runtime::ssh` already in hand.
common::Result<common::Child> open_transport(const boost::asio::any_io_executor& executor,
                                             const common::SpawnOptions& command,
                                             TransportNames names);

// Ends the transport's input, gives the process `grace` to finish on its own, then kills it;
// returns once it is reaped.
boost::asio::awaitable<void> close_transport(common::Child& transport,
                                             std::chrono::steady_clock::duration grace);

}  // namespace tarnel::daemon::relay
