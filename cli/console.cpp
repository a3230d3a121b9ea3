/*
 * Sends text to standard output or error through raw write calls, looping until every byte is
 * written or one fails.
 */
#include "cli/console.hpp"

#include <unistd.h>

#include <cerrno>

namespace tarnel::cli {
namespace {

common::Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(fd, text.data(), text.size());
    // An interrupted call is retried, and each partial write advances past the bytes that went
    // out.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(common::Error::last_os_error());
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

common::Result<void> write_stdout(std::string_view text) { return write_all(STDOUT_FILENO, text); }
common::Result<void> write_stderr(std::string_view text) { return write_all(STDERR_FILENO, text); }

}  // namespace tarnel::cli
