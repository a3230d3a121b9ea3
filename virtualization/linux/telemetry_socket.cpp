/*
 * Binds a non-blocking Unix stream socket at a path. On each read_newest it accepts every pending
 * connection, keeping only the last, and passes what that connection received to a
 * TelemetryBuffer, which yields the newest complete line.
 */
#include "virtualization/linux/telemetry_socket.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace tarnel::vz::linux_sandbox {

common::Result<TelemetrySocket> TelemetrySocket::listen(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must leave room for the terminating NUL, which the zeroed address supplies.
  if (path.native().size() >= sizeof address.sun_path) {
    return common::fail("The VM directory's path is too long for its telemetry socket: " +
                        path.string());
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(common::Error::last_os_error("telemetry socket"));
  ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 4) != 0 ||
      // The guest's telemetry program runs as an unprivileged user; the VM directory (0700)
      // keeps the host's other users away from the socket.
      ::chmod(path.c_str(), 0666) != 0) {
    // The error is captured before close, which could change errno.
    auto error = common::Error::last_os_error("telemetry socket " + path.string());
    ::close(fd);
    return std::unexpected(error);
  }
  return TelemetrySocket(path, fd);
}

TelemetrySocket::TelemetrySocket(TelemetrySocket&& other) noexcept
    : path_(std::move(other.path_)),
      listener_(std::exchange(other.listener_, -1)),
      connection_(std::exchange(other.connection_, -1)),
      buffer_(std::move(other.buffer_)) {}

TelemetrySocket::~TelemetrySocket() {
  drop_connection();
  // Only the object that still holds the listener removes the socket file; a moved-from one does
  // not.
  if (listener_ >= 0) {
    ::close(listener_);
    ::unlink(path_.c_str());
  }
}

void TelemetrySocket::drop_connection() {
  if (connection_ >= 0) ::close(std::exchange(connection_, -1));
  buffer_.clear();
}

std::size_t TelemetrySocket::read_newest(char* out, std::size_t size) {
  // Each newer connection replaces the kept one and discards its unconsumed bytes.
  for (int accepted;
       (accepted = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
    drop_connection();
    connection_ = accepted;
  }
  if (connection_ < 0) return 0;
  char chunk[TelemetryBuffer::limit];
  ssize_t received = ::recv(connection_, chunk, sizeof chunk, MSG_DONTWAIT);
  // Zero bytes means the sender closed. EAGAIN, EWOULDBLOCK and EINTR mean nothing new, and the
  // buffer is still scanned with no added bytes.
  if (received == 0 ||
      (received < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    drop_connection();
    return 0;
  }
  auto taken =
      buffer_.take({chunk, received > 0 ? static_cast<std::size_t>(received) : 0}, out, size);
  if (taken.drop_connection) drop_connection();
  return taken.length;
}

}  // namespace tarnel::vz::linux_sandbox
