#include "daemon/relay/head_reader.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <string_view>

namespace tarnel::daemon::relay {

namespace asio = boost::asio;

namespace {

constexpr std::size_t head_read_bytes = 8192;

// Where the head at the start of `buffer` ends (just past its empty line); 0 while incomplete.
std::size_t head_end(std::string_view buffer) {
  const auto at = buffer.find("\r\n\r\n");
  return at == std::string_view::npos ? 0 : at + 4;
}

// Whether a line of the head at the start of `buffer` (up to `end`, else all that came so far)
// ends in a line feed alone.
bool has_bare_line_feed(std::string_view buffer, std::size_t end) {
  const auto head = end != 0 ? buffer.substr(0, end) : buffer;
  for (auto at = head.find('\n'); at != head.npos; at = head.find('\n', at + 1)) {
    if (at == 0 || head[at - 1] != '\r') return true;
  }
  return false;
}

template <class Stream>
asio::awaitable<common::Result<std::string>> read_head_from(Stream& stream, std::string& buffer,
                                                            bool strict_line_ends) {
  std::array<char, head_read_bytes> chunk;
  for (;;) {
    if (strict_line_ends && has_bare_line_feed(buffer, head_end(buffer)))
      co_return common::fail(bare_line_feed);
    if (const auto end = head_end(buffer); end != 0) {
      if (end > max_head_bytes) co_return common::fail("Docker HTTP headers are too large");
      auto head = buffer.substr(0, end);
      buffer.erase(0, end);
      co_return head;
    }
    if (buffer.size() >= max_head_bytes)
      co_return common::fail("Docker HTTP headers are too large");
    auto [error, n] =
        co_await stream.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof)
      co_return common::fail("Docker connection closed before complete HTTP headers");
    if (error) co_return common::fail(error.message());
    buffer.append(chunk.data(), n);
  }
}

}  // namespace

asio::awaitable<common::Result<std::string>> read_head(ClientSocket& stream, std::string& buffer) {
  return read_head_from(stream, buffer, true);
}

asio::awaitable<common::Result<std::string>> read_head(Pipe& stream, std::string& buffer) {
  return read_head_from(stream, buffer, false);
}

}  // namespace tarnel::daemon::relay
