/*
 * On this platform each direction is copied through our own buffer.
 */
#include "daemon/ports/stream_copy.hpp"

namespace tarnel::daemon::ports {

boost::asio::awaitable<bool> copy_stream(boost::asio::ip::tcp::socket& from,
                                         boost::asio::ip::tcp::socket& to) {
  co_return co_await copy_through_buffer(from, to);
}

}  // namespace tarnel::daemon::ports
