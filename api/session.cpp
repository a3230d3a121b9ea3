/*
 * Client side of the terminal session protocol on the VM's Docker-compatible socket. A session
 * opens with an HTTP upgrade: the request is built and written, then the response head is read
 * line by line until the blank line, all under one 15-second deadline. After that the connection
 * carries newline-ended JSON frames in both directions through the same buffered reader, so bytes
 * that arrived with the head are not lost. Output frames in the server's exact compact form skip
 * the JSON parser. Client input is split into Base64 stdin frames, and every client frame is
 * written under its own 10-second deadline.
 */
#include "api/session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <optional>
#include <utility>

#include "api/json_record.hpp"
#include "api/limits.hpp"
#include "common/base64.hpp"
#include "common/deadline.hpp"
#include "common/unix_endpoint.hpp"
#include "common/utf8.hpp"

namespace tarnel::api {
namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;
using nlohmann::json;

namespace {

constexpr auto handshake_deadline = std::chrono::seconds(15);
constexpr auto frame_write_deadline = std::chrono::seconds(10);
// The trailing space keeps a longer code such as 1010 from matching; any reason phrase may follow.
constexpr std::string_view accepted_status = "HTTP/1.1 101 ";

// An output frame in the form the server writes it (compact, members in order), read without
// the JSON parser, which costs more than everything else a session does with the bytes. Base64
// text holds no quote, backslash or control character, so this reads exactly what parsing would.
std::optional<SessionEvent> plain_output_frame(std::string_view line) {
  constexpr std::string_view head = R"({"data":")";
  constexpr std::pair<std::string_view, std::string_view> forms[] = {
      {"stdout", R"(","type":"stdout"})"}, {"stderr", R"(","type":"stderr"})"}};
  for (const auto& [type, tail] : forms) {
    // The length check keeps head and tail from overlapping, so the substr length below cannot
    // wrap; for {"data":"aGk=","type":"stdout"} the data is aGk=.
    if (line.size() < head.size() + tail.size() || !line.starts_with(head) ||
        !line.ends_with(tail)) {
      continue;
    }
    const auto data = line.substr(head.size(), line.size() - head.size() - tail.size());
    // A frame of the right shape with other text in data is left to the full parser rather than
    // refused here.
    if (!common::is_base64_text(data)) return std::nullopt;
    SessionEvent event;
    event.type = type;
    event.data = data;
    return event;
  }
  return std::nullopt;
}

asio::awaitable<common::Result<SessionConnection>> connect_and_upgrade(
    std::filesystem::path socket_path, std::string request) {
  local_socket socket(co_await asio::this_coro::executor);
  auto endpoint = common::unix_endpoint(socket_path);
  if (!endpoint) co_return std::unexpected(endpoint.error());
  auto [connect_error] =
      co_await socket.async_connect(*endpoint, asio::as_tuple(asio::use_awaitable));
  if (connect_error) co_return std::unexpected(common::Error(std::error_code(connect_error)));
  auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(request),
                                                           asio::as_tuple(asio::use_awaitable));
  if (write_error) co_return std::unexpected(common::Error(std::error_code(write_error)));
  // The socket moves into the buffered reader before the head is read, so frame bytes read along
  // with it stay buffered.
  SessionConnection connection(std::move(socket));
  auto accepted = co_await read_upgrade_response(connection);
  if (!accepted) co_return std::unexpected(accepted.error());
  co_return std::move(connection);
}

// Taking bytes by value keeps the buffer alive in the coroutine frame for the whole asynchronous
// write.
asio::awaitable<common::Result<void>> write_all(local_socket& socket, std::string bytes) {
  auto [error, written] =
      co_await asio::async_write(socket, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::unexpected(common::Error(std::error_code(error)));
  co_return common::Result<void>();
}

}  // namespace

common::Result<std::string> SessionEvent::bytes() const { return common::decode_base64(data); }

common::Result<SessionEvent> decode_session_event(std::string_view line) {
  if (auto output = plain_output_frame(line)) return std::move(*output);
  // The JSON library keeps the last of repeated members; a frame that repeats one is refused.
  std::optional<std::string> repeated;
  auto parsed = parse_record(line, &repeated);
  if (!parsed) return std::unexpected(parsed.error());
  const RecordFields fields(*parsed, line);
  // Fields are built first so that even this error can quote the line.
  if (!parsed->is_object()) return std::unexpected(fields.error("invalid type: expected a frame"));
  if (repeated) {
    return std::unexpected(fields.error("duplicate field `" + *repeated + "`"));
  }
  auto type = fields.string("type");
  if (!type) return std::unexpected(type.error());
  SessionEvent event;
  event.type = std::move(*type);
  // Each optional member is checked only when present: a wrong type fails the frame, while absence
  // keeps the default.
  if (fields.find("data") != nullptr) {
    auto data = fields.string("data");
    if (!data) return std::unexpected(data.error());
    event.data = std::move(*data);
  }
  if (fields.find("exit_code") != nullptr) {
    auto code = fields.unsigned_integer("exit_code", UINT32_MAX);
    if (!code) return std::unexpected(code.error());
    event.exit_code = static_cast<std::uint32_t>(*code);
  }
  if (fields.find("message") != nullptr) {
    auto message = fields.string("message");
    if (!message) return std::unexpected(message.error());
    event.message = std::move(*message);
  }
  return event;
}

common::Result<std::string> upgrade_request(const json& session_request) {
  const auto body = session_request.dump(-1, ' ', false, json::error_handler_t::replace);
  // Only the body is measured, and Content-Length is taken from the same string.
  if (body.size() > max_request_bytes) return common::fail("Session request exceeds 128 KiB");
  return "POST /tarnel/session HTTP/1.1\r\nHost: tarnel\r\nConnection: Upgrade\r\n"
         "Upgrade: tarnel-session\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

common::Result<std::string> client_frame(const json& frame) {
  auto line = frame.dump(-1, ' ', false, json::error_handler_t::replace);
  // The limit excludes the line feed appended next.
  if (line.size() > max_client_frame_bytes) return common::fail("Session frame exceeds 64 KiB");
  line.push_back('\n');
  return line;
}

std::vector<json> stdin_frames(std::string_view input) {
  std::vector<json> frames;
  // For 40000 input bytes the slices start at 0, 16384 and 32768 and hold 16384, 16384 and 7232
  // bytes; empty input gives no frames.
  for (std::size_t at = 0; at < input.size(); at += max_stdin_frame_bytes) {
    const auto slice = input.substr(at, max_stdin_frame_bytes);
    frames.push_back(json{{"data", common::encode_base64(slice)}, {"type", "stdin"}});
  }
  return frames;
}

common::Result<void> check_upgrade_head(std::string_view head) {
  if (head.starts_with(accepted_status)) return {};
  // The refused head is shown lossily, so server bytes that are not UTF-8 still make readable
  // text.
  return common::fail("Session refused: " + common::utf8_lossy(head));
}

common::Error handshake_read_error(std::error_code error) {
  // The reader's own errors read as plain text; the system's keep their code.
  if (error.category() == frame_category()) return common::Error(error.message());
  return common::Error(error);
}

common::Error session_read_error(std::error_code error) {
  // The reader's size and disconnect errors become user messages; every other error keeps its
  // system code.
  if (error == frame_errc::frame_exceeds_limit) {
    return common::Error("Session frame exceeds 64 KiB");
  }
  if (error == frame_errc::incomplete_response) {
    return common::Error("Session disconnected before a complete frame");
  }
  return common::Error(error);
}

std::filesystem::path docker_socket_path(const std::filesystem::path& vm_root) {
  return vm_root / "docker.sock";
}

asio::awaitable<common::Result<SessionConnection>> open_session(
    const std::filesystem::path& vm_root, const json& session_request) {
  auto request = upgrade_request(session_request);
  if (!request) co_return std::unexpected(request.error());
  auto connection = co_await common::with_deadline(
      connect_and_upgrade(docker_socket_path(vm_root), std::move(*request)), handshake_deadline);
  // An expired deadline shows as an empty outer value; a failure inside the handshake comes back
  // as the inner result.
  if (!connection) co_return common::fail("Session connection timed out");
  co_return std::move(*connection);
}

asio::awaitable<common::Result<void>> write_client_frame(local_socket& socket, const json& frame) {
  auto line = client_frame(frame);
  if (!line) co_return std::unexpected(line.error());
  auto written =
      co_await common::with_deadline(write_all(socket, std::move(*line)), frame_write_deadline);
  // As in open_session, an empty value means the deadline expired; otherwise the write's own
  // result passes through.
  if (!written) co_return common::fail("Terminal input stalled for 10 seconds");
  co_return std::move(*written);
}

}  // namespace tarnel::api
