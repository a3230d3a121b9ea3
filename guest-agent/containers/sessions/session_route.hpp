#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "guest-agent/containers/sessions/session_targets.hpp"
#include "guest-agent/http/stream.hpp"

namespace tarnel::agent::sessions {

// POST /tarnel/session: a request that cannot be read or decoded is refused with an HTTP
// error; any other is taken over into the session stream, where a process that cannot be
// opened or started is reported with an "error" frame (so the client shows why). The
// connection ends with the session.
class SessionRoute {
 public:
  explicit SessionRoute(SessionTargets& targets) : targets_(targets) {}

  boost::asio::awaitable<void> serve(
      HttpStream& stream, boost::beast::flat_buffer& buffer,
      boost::beast::http::request_parser<boost::beast::http::empty_body>& head);

 private:
  SessionTargets& targets_;
};

}  // namespace tarnel::agent::sessions
