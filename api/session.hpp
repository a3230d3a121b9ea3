#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "api/frame.hpp"
#include "common/error.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::api {

// Largest client frame, line feed not counted.
inline constexpr std::size_t max_client_frame_bytes = 65'535;
// Largest server frame line, line feed not counted.
inline constexpr std::size_t max_server_frame_bytes = 65'536;
// Input bytes carried by one "stdin" frame.
inline constexpr std::size_t max_stdin_frame_bytes = 16'384;
// Longest line of the upgrade response head, and the whole head, line feeds not counted.
inline constexpr std::size_t max_handshake_line_bytes = 8'192;
inline constexpr std::size_t max_handshake_bytes = 16'384;

// One frame from the session server. Missing members read as empty or zero.
struct SessionEvent {
  std::string type;
  std::string data;
  std::uint32_t exit_code = 0;
  std::string message;

  // `data` decoded from Base64, or the decoder's message.
  common::Result<std::string> bytes() const;
};

// One server frame line without its line feed. A repeated member or a missing `type` makes it
// invalid; unknown members are ignored.
common::Result<SessionEvent> decode_session_event(std::string_view line);

// The upgrade request head and body, byte for byte; fails when the body is too long.
common::Result<std::string> upgrade_request(const nlohmann::json& session_request);

// One client frame as written: compact JSON and its line feed.
common::Result<std::string> client_frame(const nlohmann::json& frame);
// The "stdin" frames that carry `input`, in order, at most 16 KiB of input each.
std::vector<nlohmann::json> stdin_frames(std::string_view input);

// The upgrade response head as collected, line feeds dropped: accepted or "Session refused: ...".
common::Result<void> check_upgrade_head(std::string_view head);

// What reading the upgrade response or a frame fails with.
common::Error handshake_read_error(std::error_code error);
common::Error session_read_error(std::error_code error);

// Reads the upgrade response head; bytes after it stay buffered as the start of the frames.
template <class Stream>
boost::asio::awaitable<common::Result<void>> read_upgrade_response(BufferedReader<Stream>& reader) {
  std::string head;
  for (;;) {
    auto line = co_await read_frame(reader, max_handshake_line_bytes);
    if (!line) co_return std::unexpected(handshake_read_error(line.error()));
    if (line->empty()) continue;
    if (*line == "\r") co_return check_upgrade_head(head);
    head += *line;
    if (head.size() > max_handshake_bytes) co_return common::fail("Oversized session handshake");
  }
}

// Reads and decodes the next server frame.
template <class Stream>
boost::asio::awaitable<common::Result<SessionEvent>> read_session_event(
    BufferedReader<Stream>& reader) {
  auto line = co_await read_frame(reader, max_server_frame_bytes);
  if (!line) co_return std::unexpected(session_read_error(line.error()));
  co_return decode_session_event(*line);
}

using SessionConnection = BufferedReader<boost::asio::local::stream_protocol::socket>;

// The Docker-compatible socket that sessions go through.
std::filesystem::path docker_socket_path(const std::filesystem::path& vm_root);

// Connects, sends the upgrade request and checks the answer, all within 15 seconds. The
// connection comes back positioned at the first frame.
boost::asio::awaitable<common::Result<SessionConnection>> open_session(
    const std::filesystem::path& vm_root, const nlohmann::json& session_request);

// Writes one client frame within 10 seconds.
boost::asio::awaitable<common::Result<void>> write_client_frame(
    boost::asio::local::stream_protocol::socket& socket, const nlohmann::json& frame);

}  // namespace tarnel::api
