/*
 * Turns a session client's JSON lines into ClientFrame values and builds the server's output, exit
 * and error lines. Decoding fails with "Unknown session frame" when the type is missing, not a
 * string or unknown, or when stdin data is not a string. Resize sizes are kept as sent, or -1 when
 * a member is missing or not an integer; they are not range-checked here.
 */
#include "guest-agent/containers/sessions/session_frame.hpp"

#include "api/json_record.hpp"
#include "common/base64.hpp"
#include "common/json_members.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::sessions {
namespace {

using common::Result;
using nlohmann::json;

std::int64_t size_member(const json& frame, std::string_view name) {
  const json* value = common::find_member(frame, name);
  if (value == nullptr || !value->is_number_integer()) return -1;
  if (value->is_number_unsigned()) {
    // Unsigned values over 65535 become 65536, which is still out of resize's range, so a value
    // too big for int64 never goes through the signed read.
    return value->get<std::uint64_t>() > 65535 ? 65536 : value->get<std::int64_t>();
  }
  return value->get<std::int64_t>();
}

std::string line_of(const json& frame) {
  // error_handler_t::replace puts the replacement character in place of invalid UTF-8, so dumping
  // a message never throws.
  return frame.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

Result<ClientFrame> decode_client_frame(std::string_view line) {
  auto parsed = api::parse_record(line);
  if (!parsed) return std::unexpected(parsed.error());
  const json* type = common::find_member(*parsed, "type");
  if (type == nullptr || !type->is_string()) return common::fail("Unknown session frame");
  ClientFrame frame;
  if (*type == "stdin") {
    frame.type = ClientFrame::Type::stdin_data;
    const json* data = common::find_member(*parsed, "data");
    if (data != nullptr && !data->is_string()) return common::fail("Unknown session frame");
    // A stdin frame without data is still valid and carries empty input.
    if (data != nullptr) {
      auto bytes = common::decode_base64(data->get<std::string>());
      if (!bytes) return std::unexpected(bytes.error());
      frame.data = std::move(*bytes);
    }
  } else if (*type == "eof") {
    frame.type = ClientFrame::Type::eof;
  } else if (*type == "resize") {
    frame.type = ClientFrame::Type::resize;
    frame.width = size_member(*parsed, "width");
    frame.height = size_member(*parsed, "height");
  } else if (*type == "close") {
    frame.type = ClientFrame::Type::close;
  } else {
    return common::fail("Unknown session frame");
  }
  return frame;
}

// Written out directly, as the same bytes the JSON library's compact form gives: its check of
// every character of the Base64 text for escapes cost more than all else a frame goes through.
std::string output_frame(StdStream stream, std::string_view bytes) {
  std::string line = R"({"data":")";
  line += common::encode_base64(bytes);
  line += R"(","type":")";
  line += stream_name(stream);
  line += "\"}\n";
  return line;
}

std::string exit_frame(int exit_code) {
  json frame{{"type", "exit"}};
  // Status 0 goes without the member, as clients expect.
  if (exit_code != 0) frame["exit_code"] = static_cast<std::uint32_t>(exit_code);
  return line_of(frame);
}

std::string error_frame(std::string_view message) {
  return line_of(json{{"type", "error"}, {"message", message}});
}

}  // namespace tarnel::agent::sessions
