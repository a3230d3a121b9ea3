#pragma once

#include <boost/asio/awaitable.hpp>

#include "api/rpc.hpp"
#include "common/error.hpp"
#include "daemon/runtime/guest_call.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::daemon {

class Runtime;

// Serves one control request other than vm.metrics: the share methods from the VM root, every
// other method of the runtime namespaces as a guest call with the host-side work around it
// (operation lock, port reservation, forwarding refresh, host facts in runtime.info).
boost::asio::awaitable<common::Result<nlohmann::json>> dispatch_request(Runtime& runtime,
                                                                        api::Request request,
                                                                        EventSender events);

}  // namespace tarnel::daemon
