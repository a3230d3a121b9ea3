#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <list>

#include "guest-agent/http/stream.hpp"
#include "guest-agent/rpc/method_table.hpp"
#include "guest-agent/rpc/route.hpp"

namespace tarnel::agent {

// HTTP on the agent socket: /rpc for the RPC protocol; every other path (sessions and the
// Docker API among them) is answered with the Docker API's refusal until it is served.
// Runs on a single-threaded executor.
class HttpServer {
 public:
  HttpServer(boost::asio::local::stream_protocol::acceptor acceptor, const MethodTable& methods);

  // Accepts connections until shutdown() closes the listener.
  boost::asio::awaitable<void> serve();

  // Stops accepting and closes idle connections; requests in progress may finish until
  // `deadline`, after which their connections are closed as well. Returns once every
  // connection has ended.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Connection {
    HttpStream* stream;
    bool busy = false;
  };

  boost::asio::awaitable<void> session(HttpStream stream);
  boost::asio::awaitable<void> linger(HttpStream& stream);
  void close_connections(bool busy_too);

  boost::asio::local::stream_protocol::acceptor acceptor_;
  RpcRoute rpc_;
  std::list<Connection> connections_;
  bool stopping_ = false;
  // Cancelled whenever a connection ends, to wake shutdown().
  boost::asio::steady_timer connection_ended_;
};

}  // namespace tarnel::agent
