/*
 * A one-thread Unix socket server for tests. For each connection, one at a time, it reads a single
 * line, records it for requests() and wait_for_requests(), sends the fixed reply, and then closes
 * or holds the connection. A pipe written by the destructor wakes the thread for shutdown.
 */
#include "tests/support/scripted_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tarnel::test {

ScriptedServer::ScriptedServer(std::filesystem::path socket_path, std::string reply, bool hold_open)
    : path_(std::move(socket_path)), reply_(std::move(reply)), hold_open_(hold_open) {
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
  // A leftover socket file would make bind fail, so it is removed first. A path longer than
  // sun_path is cut short.
  std::filesystem::remove(path_);
  if (listener_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener_, 16) != 0 || ::pipe(wake_) != 0) {
    throw std::runtime_error("cannot listen on " + path_.string() + ": " + std::strerror(errno));
  }
  // The thread starts only after every descriptor is ready, because serve uses them at once.
  thread_ = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer() {
  ::shutdown(listener_, SHUT_RDWR);
  // The byte on the pipe wakes either poll in serve. Joining before closing keeps the thread away
  // from closed descriptors.
  [[maybe_unused]] auto n = ::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  std::filesystem::remove(path_);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

bool ScriptedServer::wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return received_.wait_for(lock, limit, [&] { return requests_.size() >= count; });
}

void ScriptedServer::serve() {
  for (;;) {
    pollfd ready[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 || ready[1].revents != 0) return;
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;

    // Reads one byte at a time so that nothing past the newline is consumed. A line ended by EOF
    // is still recorded.
    std::string line;
    char byte = 0;
    while (::read(connection, &byte, 1) == 1 && byte != '\n') line.push_back(byte);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    // The line is recorded before the reply goes out, so a waiter sees it no later than the client
    // gets the reply.
    received_.notify_all();
    for (std::size_t sent = 0; sent < reply_.size();) {
      // MSG_NOSIGNAL stops a client that has already left from raising SIGPIPE; the loop then
      // ends.
      const auto n = ::send(connection, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // While a connection is held, no other is accepted. The wake byte stays unread, so it also
    // ends the next poll above.
    if (hold_open_) {
      // Until the client leaves or the server is torn down.
      pollfd held[2] = {{connection, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      ::poll(held, 2, -1);
    }
    ::close(connection);
  }
}

}  // namespace tarnel::test
