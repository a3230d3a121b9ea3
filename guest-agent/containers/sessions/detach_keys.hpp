#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::agent::sessions {

// The keys that detach a client from a terminal session and leave the process running, unless
// the client names others.
inline constexpr std::string_view default_detach_keys = "ctrl-p,ctrl-q";

// Docker's spelling of a key sequence ("ctrl-p,ctrl-q", "a,ctrl-@") as the bytes a terminal
// sends for it; an empty spelling is the default. Refused: "Invalid detach keys (X) provided".
common::Result<std::string> parse_detach_keys(std::string_view spelling);

// Watches a terminal client's input for the detach sequence. Bytes that may begin it are held
// back until the next ones tell; the bytes after it are the client's no more.
class DetachWatch {
 public:
  explicit DetachWatch(std::string sequence) : sequence_(std::move(sequence)) {}

  struct Seen {
    std::string input;  // what goes on to the process
    bool detached = false;
  };
  Seen feed(std::string_view bytes);

 private:
  std::string sequence_;
  std::size_t matched_ = 0;
};

}  // namespace tarnel::agent::sessions
