/*
 * On this platform both directions go through our own buffer, with no copy inside the kernel.
 */
#include "daemon/relay/byte_copy.hpp"

namespace tarnel::daemon::relay {

boost::asio::awaitable<common::Result<void>> copy_bytes(Pipe& from, ClientSocket& to) {
  return copy_through_buffer(from, to);
}

boost::asio::awaitable<common::Result<void>> copy_bytes(ClientSocket& from, Pipe& to) {
  return copy_through_buffer(from, to);
}

}  // namespace tarnel::daemon::relay
