/*
 * Races a command's coroutine against a SIGINT wait on the same executor, so Ctrl+C abandons the
 * operation with status 130. If the signal cannot be registered, the caller chooses between
 * reporting that and treating it as an interrupt.
 */
#include "cli/interruptible.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

namespace tarnel::cli {
namespace asio = boost::asio;

asio::awaitable<common::Result<int>> interruptible(asio::awaitable<common::Result<int>> operation,
                                                   ListenFailure on_listen_failure) {
  asio::signal_set interrupt(co_await asio::this_coro::executor);
  boost::system::error_code listen_error;
  interrupt.add(SIGINT, listen_error);
  if (listen_error) {
    if (on_listen_failure == ListenFailure::treat_as_interrupt) co_return interrupted_status;
    co_return common::fail("could not listen for Ctrl+C: " +
                           common::Error(std::error_code(listen_error)).message());
  }
  using namespace asio::experimental::awaitable_operators;
  // The || operator runs both and cancels the loser; index 1 means the Ctrl+C wait finished first.
  auto outcome = co_await (std::move(operation) || interrupt.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return interrupted_status;
  co_return std::get<0>(std::move(outcome));
}

}  // namespace tarnel::cli
