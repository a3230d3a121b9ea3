#include "daemon/relay/hangup_watch.hpp"

#include <fcntl.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnel::daemon::relay {

namespace asio = boost::asio;

namespace {

bool hung_up(int fd) {
  pollfd probe{fd, POLLOUT, 0};
  return ::poll(&probe, 1, 0) > 0 && (probe.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

asio::awaitable<common::Result<void>> client_hangs_up(
    asio::local::stream_protocol::socket& client) {
  // A duplicate of its own, so that the watch never stands in the queue of the writes that
  // the relay makes on the client socket.
  const int duplicate = ::fcntl(client.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (duplicate < 0) co_return std::unexpected(common::Error::last_os_error());
  asio::posix::stream_descriptor watch(co_await asio::this_coro::executor, duplicate);
  // Never woken by room to write: a socket that takes writes is ready for them nearly all the
  // time, and a watch on that would spin for as long as the connection lasts.
  for (;;) {
    if (hung_up(duplicate)) co_return common::Result<void>();
    auto [error] = co_await watch.async_wait(hangup_wait, asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::operation_aborted) throw boost::system::system_error(error);
    if (error) co_return common::fail(error.message());
  }
}

}  // namespace tarnel::daemon::relay
