#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

#include "common/task.hpp"

namespace tarnel::daemon {

class Runtime;

// Keeps port forwarding in step with the guest, one pass per monitor interval, until the task
// is dropped.
common::Task start_monitor(std::shared_ptr<Runtime> runtime);

// One pass under the operation lock: forwarding follows the guest's container list, or stops
// altogether while the guest has no address. Its outcome becomes the forwarding error. True
// when the guest answered.
boost::asio::awaitable<bool> monitor_pass(Runtime& runtime);

}  // namespace tarnel::daemon
