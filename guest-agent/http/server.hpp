#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <optional>

#include "common/task_group.hpp"
#include "guest-agent/containers/sessions/session_route.hpp"
#include "guest-agent/docker/docker_route.hpp"
#include "guest-agent/http/stream.hpp"
#include "guest-agent/rpc/method_table.hpp"
#include "guest-agent/rpc/route.hpp"

namespace tarnel::agent {

// HTTP on the agent socket: /rpc for the RPC protocol, /tarnel/session for sessions when the
// server has a source of session processes; every other path is the Docker API, whose events
// are `docker_events` (the runtime publishes into them too). Each connection is a task of the
// server's group. Runs on a single-threaded executor.
class HttpServer {
 public:
  HttpServer(boost::asio::local::stream_protocol::acceptor acceptor, const MethodTable& methods,
             sessions::SessionTargets* session_targets = nullptr,
             std::shared_ptr<docker::DockerEvents> docker_events = nullptr,
             const Engine* engine = nullptr);

  // Accepts connections until shutdown() closes the listener.
  boost::asio::awaitable<void> serve();
  // Serves a connection accepted elsewhere, as one of the server's own.
  void adopt(boost::asio::local::stream_protocol::socket socket);

  // Stops accepting and ends idle connections; requests in progress may finish until
  // `deadline`, after which their connections are cancelled as well. Returns once every
  // connection has ended.
  boost::asio::awaitable<void> shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  boost::asio::awaitable<void> session(HttpStream stream);

  boost::asio::local::stream_protocol::acceptor acceptor_;
  RpcRoute rpc_;
  std::optional<sessions::SessionRoute> sessions_;
  docker::DockerRoute docker_;
  bool stopping_ = false;
  common::TaskGroup connections_;
};

}  // namespace tarnel::agent
