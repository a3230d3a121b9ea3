#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "guest-agent/containers/sessions/session_targets.hpp"
#include "guest-agent/docker/docker_request.hpp"

namespace tarnel::agent::docker {

struct SessionStreamOptions {
  bool tty = false;
  bool stdin = false;               // the client's bytes go to the process
  bool close_input_at_end = false;  // and their end ends its input
  // The bytes that detach the client from a terminal, when it sends input.
  std::optional<std::string> detach_sequence;
};

// Takes the connection over for a process that `target` serves (attach, exec start): the raw
// stream head (101 with the request's `Upgrade`, else 200), then the process's output and the
// client's input until the process has ended or the client has gone. A new process is started
// once subscribed; a failure to start ends the stream after the head.
boost::asio::awaitable<void> serve_session_stream(DockerRequest& request,
                                                  const sessions::SessionTarget& target,
                                                  SessionStreamOptions options);

}  // namespace tarnel::agent::docker
