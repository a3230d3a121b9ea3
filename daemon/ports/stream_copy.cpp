/*
 * Copies one direction of a forwarded connection through a fixed stack buffer.
 */
#include "daemon/ports/stream_copy.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnel::daemon::ports {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
constexpr std::size_t copy_buffer_bytes = 8192;
}

asio::awaitable<bool> copy_through_buffer(tcp::socket& from, tcp::socket& to) {
  std::array<char, copy_buffer_bytes> buffer;
  for (;;) {
    auto [read_error, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // eof is the peer's orderly end and counts as success; any other read error, including
    // cancellation, counts as failure.
    if (read_error == asio::error::eof) co_return true;
    if (read_error) co_return false;
    // All n bytes are written before the next read, so at most one buffer's worth is held.
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                             asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return false;
  }
}

}  // namespace tarnel::daemon::ports
