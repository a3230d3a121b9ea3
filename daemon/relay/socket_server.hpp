#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/task.hpp"

namespace tarnel::daemon::relay {

using ConnectionHandler =
    std::function<boost::asio::awaitable<void>(boost::asio::local::stream_protocol::socket)>;

// How many clients one socket serves at a time, and what a client past that hears.
struct ConnectionLimit {
  std::size_t connections = 0;
  // Written to a client that finds every place taken, before its connection is closed; empty
  // for a protocol in which the host has nothing to say.
  std::string refusal;
};

// A Unix socket in the VM root whose every connection is served by a task of its own.
class SocketServer {
 public:
  // Replaces a stale socket left by an earlier run, never any other kind of file.
  static common::Result<std::unique_ptr<SocketServer>> bind(
      const boost::asio::any_io_executor& executor, const std::filesystem::path& vm_root,
      std::string_view name, ConnectionLimit limit, ConnectionHandler handler);

  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;
  // Stops accepting, abandons every connection and removes the socket file.
  ~SocketServer();

  const std::filesystem::path& path() const { return path_; }

 private:
  SocketServer(std::filesystem::path path, common::Task accept)
      : path_(std::move(path)), accept_(std::move(accept)) {}

  std::filesystem::path path_;
  common::Task accept_;
};

}  // namespace tarnel::daemon::relay
