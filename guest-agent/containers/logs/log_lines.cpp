#include "guest-agent/containers/logs/log_lines.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarnel::agent::logs {
namespace {

constexpr std::size_t block_bytes = 64 * 1024;
// A record's text is at most 8192 bytes; escaped as JSON it stays far below this.
constexpr std::size_t max_line_bytes = 1024 * 1024;

}  // namespace

common::Result<bool> LogLines::fill() {
  if (remaining_ == 0) return false;
  buffer_.erase(0, start_);
  start_ = 0;
  const std::size_t want =
      static_cast<std::size_t>(std::min<std::uint64_t>(block_bytes, remaining_));
  const std::size_t old = buffer_.size();
  buffer_.resize(old + want);
  ssize_t got = 0;
  do {
    got = ::pread(fd_, buffer_.data() + old, want, static_cast<off_t>(offset_));
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(common::Error::last_os_error("reading a container log"));
  buffer_.resize(old + static_cast<std::size_t>(got));
  if (got == 0) {
    remaining_ = 0;  // the file is shorter than it was: what is there has been read
    return false;
  }
  offset_ += static_cast<std::uint64_t>(got);
  remaining_ -= static_cast<std::uint64_t>(got);
  return true;
}

common::Result<std::optional<std::string_view>> LogLines::next() {
  bool skipping = false;
  for (;;) {
    const auto newline = buffer_.find('\n', start_);
    if (newline != std::string::npos) {
      const std::string_view line(buffer_.data() + start_, newline - start_);
      start_ = newline + 1;
      if (!skipping) return line;
      skipping = false;
      continue;
    }
    if (buffer_.size() - start_ > max_line_bytes) {
      // Too long to be a record: drop what is held and skip to the next line feed.
      start_ = buffer_.size();
      skipping = true;
    }
    auto more = fill();
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::nullopt;
  }
}

}  // namespace tarnel::agent::logs
