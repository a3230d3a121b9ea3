/*
 * Detects a client leaving mid-request without consuming its bytes. It waits for the socket to
 * become readable and peeks one byte: zero means closed, a hard error means reset, and EAGAIN or
 * EINTR mean wait again. A real byte leaves only cancellation.
 */
#include "guest-agent/http/client_gone.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/wait_forever.hpp"

namespace tarnel::agent {

namespace asio = boost::asio;

asio::awaitable<void> client_gone(asio::local::stream_protocol::socket& socket) {
  for (;;) {
    auto [error] = co_await socket.async_wait(asio::socket_base::wait_read,
                                              asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    char byte;
    const ssize_t peeked = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (peeked == 0) co_return;
    if (peeked < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) co_return;
    if (peeked > 0) break;
  }
  co_await common::wait_forever();
}

}  // namespace tarnel::agent
