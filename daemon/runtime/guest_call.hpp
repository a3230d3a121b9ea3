#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <memory>

#include "api/rpc.hpp"
#include "common/error.hpp"
#include "common/process.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::daemon {

// Output events of a running call travel to the control connection through this queue; a
// closed queue means the client has gone.
using EventChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, api::RpcEvent)>;
using EventSender = std::shared_ptr<EventChannel>;

// One RPC call through the guest transport that `transport` starts (all three streams piped):
// the request goes in on standard input, output events go to `events` when given, and the
// terminal event is the outcome. Calls that wait in the guest without end run without `limit`;
// dropping the call kills the transport.
boost::asio::awaitable<common::Result<nlohmann::json>> call_guest(
    common::SpawnOptions transport, api::Request request, EventSender events,
    std::chrono::steady_clock::duration limit);

}  // namespace tarnel::daemon
