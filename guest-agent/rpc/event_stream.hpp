#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <optional>
#include <string>

#include "api/rpc.hpp"
#include "common/error.hpp"
#include "guest-agent/http/stream.hpp"
#include "guest-agent/rpc/output.hpp"

namespace tarnel::agent {

// The body of an RPC answer: a 200 response in chunked encoding whose chunks are event lines,
// each written and flushed as soon as it exists. Method output goes through the Output face.
class EventStream final : public Output {
 public:
  explicit EventStream(HttpStream& stream) : stream_(stream) {}

  // Writes the response head.
  boost::asio::awaitable<bool> open();

  boost::asio::awaitable<common::Result<void>> out(std::string text) override;
  boost::asio::awaitable<common::Result<void>> err(std::string text) override;

  // Writes the terminal event for the method's outcome and ends the body; false when the
  // connection failed. A result too large for one line is answered with "output_too_large".
  boost::asio::awaitable<bool> finish(const common::Result<nlohmann::json>& outcome);

 private:
  // The event as one line with its newline; nothing when it would exceed the frame limit.
  static std::optional<std::string> line_of(const api::RpcEvent& event);
  boost::asio::awaitable<common::Result<void>> send(const std::string& line);

  HttpStream& stream_;
};

}  // namespace tarnel::agent
