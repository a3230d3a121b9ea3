#include <fcntl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "common/process_platform.hpp"
#include "daemon/ports/stream_copy.hpp"

namespace tarnel::daemon::ports {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// splice(2) moves the bytes between the sockets through a pipe inside the kernel: no copy into
// our memory, and the pipe's fixed capacity bounds what is held per direction.
constexpr std::size_t most_per_splice = std::size_t{1} << 20;
constexpr unsigned splice_flags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;

// One splice; the number of bytes moved, 0 at the end of the source, or -1 with errno set.
ssize_t splice_some(int from, int to, std::size_t most) {
  ssize_t moved;
  do {
    moved = ::splice(from, nullptr, to, nullptr, most, splice_flags);
  } while (moved < 0 && errno == EINTR);
  return moved;
}

asio::awaitable<bool> ready(tcp::socket& socket, tcp::socket::wait_type wait) {
  auto [error] = co_await socket.async_wait(wait, asio::as_tuple(asio::use_awaitable));
  co_return !error;
}

bool make_non_blocking(tcp::socket& socket) {
  boost::system::error_code error;
  return socket.native_non_blocking() || !socket.native_non_blocking(true, error);
}

}  // namespace

asio::awaitable<bool> copy_stream(tcp::socket& from, tcp::socket& to) {
  auto pipe = common::platform::open_pipe();
  // A pipe takes two more descriptors per direction; near the descriptor limit the connection
  // is still served, through our own buffer.
  if (!pipe) co_return co_await copy_through_buffer(from, to);
  // The splices must not block the thread; readiness comes from the loop. The other direction
  // may have set this already: setting it again costs a system call per socket.
  if (!make_non_blocking(from) || !make_non_blocking(to)) co_return false;
  const int pipe_in = pipe->write_end.fd();
  const int pipe_out = pipe->read_end.fd();
  for (;;) {
    const ssize_t received = splice_some(from.native_handle(), pipe_in, most_per_splice);
    if (received == 0) co_return true;
    if (received < 0) {
      if (errno != EAGAIN) co_return false;
      if (!co_await ready(from, tcp::socket::wait_read)) co_return false;
      continue;
    }
    // Pass all of it on before taking more, so that the pipe is empty at the next fill.
    for (auto left = static_cast<std::size_t>(received); left > 0;) {
      const ssize_t sent = splice_some(pipe_out, to.native_handle(), left);
      if (sent > 0) {
        left -= static_cast<std::size_t>(sent);
        continue;
      }
      if (sent == 0 || errno != EAGAIN) co_return false;
      if (!co_await ready(to, tcp::socket::wait_write)) co_return false;
    }
  }
}

}  // namespace tarnel::daemon::ports
