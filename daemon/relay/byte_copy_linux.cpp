#include <fcntl.h>
#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

#include "daemon/relay/byte_copy.hpp"

namespace tarnel::daemon::relay {

namespace asio = boost::asio;

namespace {

// One end is a pipe, so splice(2) moves the bytes inside the kernel without a copy into our
// memory; the pipe's own capacity bounds what is held.
constexpr std::size_t most_per_splice = std::size_t{1} << 20;
constexpr unsigned splice_flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

bool readable_now(int fd) {
  pollfd probe{fd, POLLIN, 0};
  return ::poll(&probe, 1, 0) > 0;
}

common::Result<void> system_failure(int error) {
  return common::fail(std::error_code(error, std::system_category()).message());
}

template <class From, class To>
asio::awaitable<common::Result<void>> splice_copy(From& from, To& to) {
  boost::system::error_code error;
  // The splices must not block the thread; readiness comes from the loop.
  if (from.native_non_blocking(true, error) || to.native_non_blocking(true, error))
    co_return common::fail(error.message());
  for (bool moved_any = false;; moved_any = true) {
    ssize_t moved;
    do {
      moved = ::splice(from.native_handle(), nullptr, to.native_handle(), nullptr, most_per_splice,
                       splice_flags);
    } while (moved < 0 && errno == EINTR);
    if (moved > 0) continue;
    if (moved == 0) co_return common::Result<void>();
    // A kind of socket that cannot splice is still served, through our own buffer.
    if (errno == EINVAL && !moved_any) co_return co_await copy_through_buffer(from, to);
    if (errno != EAGAIN) co_return system_failure(errno);
    // Either side may be the one that is not ready.
    const bool source_ready = readable_now(from.native_handle());
    auto [wait_error] =
        source_ready
            ? co_await to.async_wait(To::wait_write, asio::as_tuple(asio::use_awaitable))
            : co_await from.async_wait(From::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_error) co_return common::fail(wait_error.message());
  }
}

}  // namespace

asio::awaitable<common::Result<void>> copy_bytes(Pipe& from, ClientSocket& to) {
  return splice_copy(from, to);
}

asio::awaitable<common::Result<void>> copy_bytes(ClientSocket& from, Pipe& to) {
  return splice_copy(from, to);
}

}  // namespace tarnel::daemon::relay
