#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/limiter.hpp"
#include "guest-agent/http/stream.hpp"
#include "guest-agent/rpc/method_table.hpp"

namespace tarnel::agent {

// POST /rpc: one request line in the body, the method's events streamed back as NDJSON.
class RpcRoute {
 public:
  explicit RpcRoute(const MethodTable& methods) : methods_(methods) {}

  // Answers one request whose head has been read; true when the connection may carry another.
  boost::asio::awaitable<bool> serve(
      HttpStream& stream, boost::beast::flat_buffer& buffer,
      boost::beast::http::request_parser<boost::beast::http::empty_body>& head);

 private:
  const MethodTable& methods_;
  // At most this many RPC requests run at once; more are refused, not queued.
  common::Limiter slots_{8};
};

}  // namespace tarnel::agent
