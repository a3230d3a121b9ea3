#pragma once

#include <boost/asio/awaitable.hpp>

namespace tarnel::common {

// Never completes on its own: for the side of an `||` that must not win, or the tail of a branch
// that has done its work and must leave the decision to the others. When cancelled it throws
// operation_aborted, as every cancelled wait does.
boost::asio::awaitable<void> wait_forever();

}  // namespace tarnel::common
