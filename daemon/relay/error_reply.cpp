#include "daemon/relay/error_reply.hpp"

#include "nlohmann/json.hpp"

namespace tarnel::daemon::relay {

std::string error_reply(std::string_view status, std::string_view message) {
  // Bytes that are not UTF-8 become replacement characters rather than an exception.
  const auto body = nlohmann::json{{"message", message}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string reply = "HTTP/1.1 ";
  reply.append(status)
      .append("\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\n\r\n")
      .append(body);
  return reply;
}

}  // namespace tarnel::daemon::relay
