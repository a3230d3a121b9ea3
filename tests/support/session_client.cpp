/*
 * Wraps a connected socket descriptor for tests and keeps received bytes in one shared buffer_,
 * from which line(), head(), bytes() and rest() each take a prefix and leave the remainder for the
 * next call. fill() is the only reader. It appends one recv's worth, and returns false on a
 * timeout, an error or the end of the stream, which each reader treats as the end. The destructor
 * closes the descriptor.
 */
#include "tests/support/session_client.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tarnel::test {

SessionClient::SessionClient(int fd) : fd_(fd) {
  // Ten seconds for both directions, so a stalled recv or send returns an error instead of
  // blocking the test.
  timeval limit{10, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

SessionClient::~SessionClient() { ::close(fd_); }

void SessionClient::send(std::string_view bytes) const {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; ASSERT_GT then
    // leaves send() early.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ASSERT_GT(sent, 0) << "sending to the relay failed";
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

void SessionClient::close_writing() const { ::shutdown(fd_, SHUT_WR); }

bool SessionClient::fill() {
  char block[16384];
  // A return of 0 means the peer closed: it passes the EXPECT but still makes fill() return false.
  const ssize_t got = ::recv(fd_, block, sizeof block, 0);
  EXPECT_GE(got, 0) << "the relay did not answer in time";
  if (got <= 0) return false;
  buffer_.append(block, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> SessionClient::line() {
  for (;;) {
    if (const auto newline = buffer_.find('\n'); newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    if (!fill()) return std::nullopt;
  }
}

std::string SessionClient::head() {
  for (;;) {
    if (const auto end = buffer_.find("\r\n\r\n"); end != std::string::npos) {
      std::string head = buffer_.substr(0, end + 4);
      buffer_.erase(0, end + 4);
      return head;
    }
    // At the end of the stream with no blank line yet, the partial bytes come back and the buffer
    // is emptied.
    if (!fill()) return std::exchange(buffer_, {});
  }
}

std::string SessionClient::bytes(std::size_t size) {
  // For example, size 10 with 4 bytes buffered and then a closed peer returns those 4 bytes.
  while (buffer_.size() < size && fill()) {
  }
  std::string taken = buffer_.substr(0, size);
  buffer_.erase(0, taken.size());
  return taken;
}

std::string SessionClient::rest() {
  while (fill()) {
  }
  return std::exchange(buffer_, {});
}

}  // namespace tarnel::test
