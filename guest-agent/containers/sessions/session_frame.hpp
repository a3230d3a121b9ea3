#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/containers/logs/std_stream.hpp"

namespace tarnel::agent::sessions {

// The longest client frame line, line feed included.
inline constexpr std::size_t max_client_line_bytes = 65'536;

// A frame from the session client.
struct ClientFrame {
  enum class Type { stdin_data, eof, resize, close };
  Type type = Type::close;
  std::string data;  // "stdin": the decoded input bytes
  // "resize": the sizes as sent; -1 when a member is missing or not an integer.
  std::int64_t width = -1;
  std::int64_t height = -1;
};

// One client frame line without its line feed.
common::Result<ClientFrame> decode_client_frame(std::string_view line);

// Server frames, each a compact JSON object with its line feed.
std::string output_frame(StdStream stream, std::string_view bytes);
std::string exit_frame(int exit_code);
std::string error_frame(std::string_view message);

}  // namespace tarnel::agent::sessions
