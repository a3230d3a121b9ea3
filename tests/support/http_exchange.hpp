#pragma once

#include <boost/asio/local/stream_protocol.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <string>

#include "nlohmann/json.hpp"

namespace tarnel::test {

struct HttpReply {
  int status = 0;
  std::string content_type;
  std::string body;  // with any chunked encoding undone
  std::map<std::string, std::string, std::less<>> headers;
};

// Sends `request` (raw HTTP bytes) on a connected socket and reads the whole reply.
HttpReply http_exchange(boost::asio::local::stream_protocol::socket& connection,
                        const std::string& request);

// The raw HTTP bytes of a POST on /rpc carrying `body`.
std::string rpc_post(const std::string& body);

// A request line of exactly `size` bytes with its newline: JSON padded with trailing spaces.
std::string padded_line(const nlohmann::json& request, std::size_t size);

}  // namespace tarnel::test
