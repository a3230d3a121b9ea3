#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarnel::agent::sessions {

// The body of a session request: attach to a container's main process, or run a new process
// in it.
struct SessionOptions {
  std::string id;
  bool attach = false;
  std::vector<std::string> command;
  std::vector<std::string> env;
  std::string workdir;
  std::string user;
  bool stdin = false;
  bool tty = false;
  std::uint16_t width = 80;
  std::uint16_t height = 24;
};

// Strict decoding of the request body: one JSON object, known members of the right types only.
// What the members say is checked where the process is made.
common::Result<SessionOptions> decode_session_options(std::string_view body);

// The environment of a process that sessions serve: `env` with "TERM=xterm-256color" added,
// unless it names a terminal type itself.
std::vector<std::string> session_environment(std::vector<std::string> env);

}  // namespace tarnel::agent::sessions
