#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace tarnel::common {

// Runs `operation` until it finishes or `limit` passes, whichever comes first. On expiry the
// operation is cancelled (its sockets and timers see operation_aborted) and the result is empty.
template <class T>
boost::asio::awaitable<std::optional<T>> with_deadline(boost::asio::awaitable<T> operation,
                                                       std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  // The timer reports its cancellation as a value: thrown, it would cost an exception for
  // every operation that finishes in time.
  auto outcome = co_await (std::move(operation) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // Cancelled from outside before the operation ended: the caller is being cancelled too.
  if (auto [error] = std::get<1>(outcome); error) throw boost::system::system_error(error);
  co_return std::nullopt;
}

}  // namespace tarnel::common
