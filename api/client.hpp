#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <filesystem>

#include "api/frame.hpp"
#include "api/rpc.hpp"
#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::api {

using DaemonConnection = BufferedReader<boost::asio::local::stream_protocol::socket>;

// Connects to the daemon's control socket and writes the request line, all within 5 seconds.
// The connection comes back positioned before the first event; reading has no deadline.
boost::asio::awaitable<common::Result<DaemonConnection>> connect_and_send(
    const std::filesystem::path& vm_root, const Request& request);

// Reads the daemon's reply stream one event at a time, up to and including the terminal
// result or error event; after that it reads nothing more.
class EventReader {
 public:
  explicit EventReader(DaemonConnection& connection) : connection_(connection) {}

  boost::asio::awaitable<common::Result<RpcEvent>> next();
  bool finished() const { return finished_; }

 private:
  DaemonConnection& connection_;
  bool finished_ = false;
};

// Runs one request to completion: output events are dropped, the result's data is returned
// and an error event becomes "<code>: <message>".
boost::asio::awaitable<common::Result<nlohmann::json>> call(const std::filesystem::path& vm_root,
                                                            const Request& request);

}  // namespace tarnel::api
