/*
 * Suspends the calling coroutine on a steady timer set to the latest representable time point, so
 * only cancellation ends the wait.
 */
#include "common/wait_forever.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel::common {

boost::asio::awaitable<void> wait_forever() {
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
}

}  // namespace tarnel::common
