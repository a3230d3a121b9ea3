#include "cli/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <utility>

namespace tarnel::cli {
namespace {

std::optional<WindowSize> queried_size(int fd) {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0 || size.ws_row == 0) {
    return std::nullopt;
  }
  return WindowSize{.width = size.ws_col, .height = size.ws_row};
}

}  // namespace

bool stdin_is_terminal() { return ::isatty(STDIN_FILENO) == 1; }

// Nothing else knows better: tput, for one, asks the terminal on its standard output, which
// must be a pipe for its answer to be read, and then only reports its description's default.
std::optional<WindowSize> window_size() {
  const int tty = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (tty < 0) return queried_size(STDOUT_FILENO);
  const auto size = queried_size(tty);
  ::close(tty);
  return size;
}

common::Result<RawMode> RawMode::enable() {
  int fd = STDIN_FILENO;
  bool owns_fd = false;
  if (!stdin_is_terminal()) {
    fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(common::Error::last_os_error());
    owns_fd = true;
  }
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    auto error = common::Error::last_os_error();
    if (owns_fd) ::close(fd);
    return std::unexpected(std::move(error));
  }
  termios raw = saved;
  ::cfmakeraw(&raw);
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    auto error = common::Error::last_os_error();
    if (owns_fd) ::close(fd);
    return std::unexpected(std::move(error));
  }
  return RawMode(fd, owns_fd, saved);
}

RawMode::RawMode(RawMode&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), owns_fd_(other.owns_fd_), saved_(other.saved_) {}

RawMode::~RawMode() {
  if (fd_ < 0) return;
  // TCSAFLUSH would drop what the user typed after the session ended; the shell may want it.
  ::tcsetattr(fd_, TCSANOW, &saved_);
  if (owns_fd_) ::close(fd_);
}

}  // namespace tarnel::cli
