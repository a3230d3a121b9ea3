/*
 * Builds the literal response head text sent before a connection switches to raw stream bytes.
 */
#include "guest-agent/http/stream_head.hpp"

namespace tarnel::agent {

std::string raw_stream_head(std::string_view upgrade) {
  // An empty value means no upgrade was asked for.
  if (upgrade.empty()) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.docker.raw-stream\r\n\r\n";
  }
  return "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
         "Connection: Upgrade\r\nUpgrade: " +
         std::string(upgrade) + "\r\n\r\n";
}

}  // namespace tarnel::agent
