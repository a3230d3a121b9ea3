/*
 * Serves one client on a Unix socket from a background thread: the constructor binds and listens,
 * then starts the thread, which accepts a single connection, reads the upgrade request, sends the
 * scripted answer and then reads newline-ended frames until the client leaves. The recorded
 * request and frames are shared with the test thread under one mutex, and a condition variable
 * wakes waiters on each change. A pipe stands in for cancellation: the destructor writes to it so
 * that any poll in the thread returns, and only then joins.
 */
#include "tests/unit/cli/session_stand_in.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "nlohmann/json.hpp"

namespace tarnel::test {
namespace {

// Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE. Returns false on an error or a zero-byte send.
bool send_all(int fd, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The stdout frame that carries the same bytes as a stdin frame.
std::string echoed(const nlohmann::json& frame) {
  // The data is copied unchanged, still in its encoded form, so the client decodes what it sent; a
  // frame without data echoes an empty string.
  return nlohmann::json{{"data", frame.value("data", "")}, {"type", "stdout"}}.dump() + "\n";
}

}  // namespace

SessionStandIn::SessionStandIn(std::filesystem::path socket_path, Script script)
    : path_(std::move(socket_path)), script_(std::move(script)) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most one byte less than the field keeps the zeroed last byte as the terminator; a
  // longer path is cut short.
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  // A socket file left by an earlier server would make bind fail with EADDRINUSE.
  std::filesystem::remove(path_);
  // One check covers socket, bind, listen and pipe, and the message reports errno from whichever
  // failed first.
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 4) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("cannot listen on " + path_.string() + ": " + std::strerror(errno));
  }
  // The thread starts only once listening has begun, so a client that connects right after the
  // constructor returns waits in the backlog.
  thread_ = std::thread([this] { serve(); });
}

SessionStandIn::~SessionStandIn() {
  // The wake byte makes the thread's poll return, whether it is waiting for a client or for
  // frames; without it, join would block forever.
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::filesystem::remove(path_);
}

std::string SessionStandIn::request() const {
  std::lock_guard lock(mutex_);
  return request_;
}

std::vector<std::string> SessionStandIn::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

bool SessionStandIn::wait_for_frames(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so enough frames already recorded return true at
  // once.
  return changed_.wait_for(lock, limit, [&] { return frames_.size() >= count; });
}

bool SessionStandIn::wait_for_request(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !request_.empty(); });
}

void SessionStandIn::serve() {
  pollfd ready[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // Infinite timeout; a wake or a poll error ends the thread without accepting. Only this one
  // connection is ever accepted.
  if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) return;
  const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return;
  // Short-circuits in order: the answer goes out only after a whole request, and frames are read
  // only if the answer was sent and hang_up is off.
  if (read_request(connection) && send_all(connection, script_.answer) && !script_.hang_up) {
    serve_frames(connection);
  }
  ::close(connection);
}

// The head up to its empty line, then as many body bytes as it announces.
bool SessionStandIn::read_request(int connection) {
  // Reads one byte at a time so that nothing after the head and body is taken from the socket;
  // frames the client sends right away stay there for serve_frames.
  std::string received;
  char byte = 0;
  while (!received.ends_with("\r\n\r\n")) {
    if (::read(connection, &byte, 1) != 1) return false;
    received.push_back(byte);
  }
  // The header is matched exactly, case included; without it the body is taken as empty.
  const auto length_at = received.find("Content-Length: ");
  std::size_t length =
      length_at == std::string::npos ? 0 : std::stoul(received.substr(length_at + 16));
  // The post-decrement runs the loop exactly length times; length 0 reads nothing.
  while (length-- > 0) {
    if (::read(connection, &byte, 1) != 1) return false;
    received.push_back(byte);
  }
  std::lock_guard lock(mutex_);
  // Head and body are stored together, which is what tests compare with their expected request.
  request_ = std::move(received);
  changed_.notify_all();
  return true;
}

void SessionStandIn::serve_frames(int connection) {
  // Holds the tail of the stream that has no newline yet; a last line without one is never
  // recorded.
  std::string pending;
  char buffer[65536];
  for (;;) {
    pollfd ready[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) return;
    const auto n = ::read(connection, buffer, sizeof(buffer));
    if (n <= 0) return;
    pending.append(buffer, static_cast<std::size_t>(n));
    // One read may bring several lines or part of one, so every complete line in pending is taken
    // before reading again.
    for (auto newline = pending.find('\n'); newline != std::string::npos;
         newline = pending.find('\n')) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      {
        std::lock_guard lock(mutex_);
        // Each line is recorded without its newline, before any answer is sent for it.
        frames_.push_back(line);
        changed_.notify_all();
      }
      // Parses without throwing; a line that is not JSON yields a discarded value, which is not an
      // object, so its type is empty and it gets no answer.
      const auto frame = nlohmann::json::parse(line, nullptr, false);
      const auto type = frame.is_object() ? frame.value("type", "") : "";
      // A client that has gone (a detach) cannot take an answer, but the frames it sent before
      // leaving are still read and counted.
      if (type == "stdin") (void)send_all(connection, echoed(frame));
      // The whole on_eof text is sent as given, frames and all.
      if (type == "eof") (void)send_all(connection, script_.on_eof);
    }
  }
}

}  // namespace tarnel::test
