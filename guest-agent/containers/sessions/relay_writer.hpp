#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <string>

#include "common/async_mutex.hpp"

namespace tarnel::agent::sessions {

// The writing side of a relay's connection, shared by the relay's tasks: one write at a time,
// each written in full under a 30-second deadline, and a check every 2 seconds that the
// connection still takes writes. A write that fails or passes its deadline ends the relay.
class RelayWriter {
 public:
  explicit RelayWriter(boost::asio::local::stream_protocol::socket& socket)
      : socket_(socket), mutex_(socket.get_executor()) {}

  // False when the bytes could not be written in time.
  boost::asio::awaitable<bool> write(std::string bytes);
  // Writes `bytes` only when no final frame was written before; the relay's last word.
  boost::asio::awaitable<bool> write_final(std::string bytes);
  // Every 2 seconds a zero-byte write that must be done within 5 seconds (waiting for a write
  // in progress included). Returns when one fails: the client is gone or stopped reading.
  boost::asio::awaitable<void> check_periodically();

 private:
  boost::asio::awaitable<bool> write_locked(std::string bytes);

  boost::asio::local::stream_protocol::socket& socket_;
  common::AsyncMutex mutex_;
  bool final_written_ = false;
};

}  // namespace tarnel::agent::sessions
