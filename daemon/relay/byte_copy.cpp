/*
 * Copies one direction between a client socket and a transport pipe through a fixed 8 KiB buffer,
 * one template serving both directions.
 */
#include "daemon/relay/byte_copy.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tarnel::daemon::relay {

namespace asio = boost::asio;

namespace {

constexpr std::size_t copy_buffer_bytes = 8192;

template <class From, class To>
asio::awaitable<common::Result<void>> buffered_copy(From& from, To& to) {
  std::array<char, copy_buffer_bytes> buffer;
  for (;;) {
    auto [read_error, n] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    // End of input on the source is success; any other read or write error fails with the system's
    // message.
    if (read_error == asio::error::eof) co_return common::Result<void>();
    if (read_error) co_return common::fail(read_error.message());
    // All n bytes are written before the next read, so at most one buffer's worth is held.
    auto [write_error, written] = co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                                                             asio::as_tuple(asio::use_awaitable));
    if (write_error) co_return common::fail(write_error.message());
  }
}

}  // namespace

asio::awaitable<common::Result<void>> copy_through_buffer(Pipe& from, ClientSocket& to) {
  return buffered_copy(from, to);
}

asio::awaitable<common::Result<void>> copy_through_buffer(ClientSocket& from, Pipe& to) {
  return buffered_copy(from, to);
}

}  // namespace tarnel::daemon::relay
