#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "common/log.hpp"

namespace tarnel::common {

// How long a listener rests after a failed accept before it tries again.
inline constexpr auto accept_retry_pause = std::chrono::milliseconds(100);

// Accepts the next connection on `acceptor`. A failure that passes (out of descriptors or
// buffers, a client that went away before it was taken) never ends a listener: it is logged
// once for each run of failures, and the listener rests a moment and accepts again, so that a
// client coming later is served. Only the acceptor's closing or the caller's cancellation ends
// the wait: then the answer is empty.
template <class Acceptor>
boost::asio::awaitable<std::optional<typename Acceptor::protocol_type::socket>> accept_next(
    Acceptor& acceptor, std::string_view log_target, std::string_view listener) {
  namespace asio = boost::asio;
  bool failing = false;
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (!error) {
      if (failing)
        log::info(log_target, "accepting connections again", {{"listener", std::string(listener)}});
      co_return std::move(socket);
    }
    if (error == asio::error::operation_aborted || error == asio::error::bad_descriptor ||
        !acceptor.is_open()) {
      co_return std::nullopt;
    }
    if (!failing) {
      log::warn(log_target, "accepting a connection failed; retrying",
                {{"listener", std::string(listener)}, {"error", error.message()}});
      failing = true;
    }
    asio::steady_timer pause(acceptor.get_executor(), accept_retry_pause);
    auto [cancelled] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    if (cancelled) co_return std::nullopt;
  }
}

}  // namespace tarnel::common
