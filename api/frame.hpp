#pragma once

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "api/limits.hpp"

namespace tarnel::api {

enum class frame_errc {
  // The peer closed the stream before a newline (an unexpected end of file).
  incomplete_response = 1,
  // A line grew past its limit (invalid data).
  frame_exceeds_limit,
};

}  // namespace tarnel::api

template <>
struct std::is_error_code_enum<tarnel::api::frame_errc> : std::true_type {};

namespace tarnel::api {

const std::error_category& frame_category();
std::error_code make_error_code(frame_errc e);

// A stream with an 8 KiB read buffer in front of it.
template <class Stream>
class BufferedReader {
 public:
  explicit BufferedReader(Stream stream)
      : stream_(std::move(stream)), buffer_(reader_buffer_bytes) {}

  Stream& stream() { return stream_; }

  std::span<const char> buffered() const {
    return std::span<const char>(buffer_.data() + begin_, end_ - begin_);
  }
  void consume(std::size_t n) { begin_ += n; }

  // Refills an empty buffer. End of stream is frame_errc::incomplete_response.
  boost::asio::awaitable<std::error_code> fill() {
    begin_ = end_ = 0;
    auto [ec, n] = co_await stream_.async_read_some(
        boost::asio::buffer(buffer_), boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec == boost::asio::error::eof || (!ec && n == 0)) co_return frame_errc::incomplete_response;
    if (ec) co_return std::error_code(ec);
    end_ = n;
    co_return std::error_code();
  }

 private:
  Stream stream_;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The next line, without its newline. A line of exactly `limit` bytes is accepted; a longer
// one fails with frame_exceeds_limit. Ending the stream mid-line, or before a line when one is
// asked for, fails with incomplete_response.
template <class Stream>
boost::asio::awaitable<std::expected<std::string, std::error_code>> read_frame(
    BufferedReader<Stream>& reader, std::size_t limit) {
  std::string line;
  for (;;) {
    if (reader.buffered().empty()) {
      if (auto ec = co_await reader.fill()) co_return std::unexpected(ec);
    }
    const auto data = reader.buffered();
    const auto newline = std::find(data.begin(), data.end(), '\n');
    const auto taken = static_cast<std::size_t>(newline - data.begin());
    line.append(data.data(), taken);
    if (line.size() > limit)
      co_return std::unexpected(make_error_code(frame_errc::frame_exceeds_limit));
    const bool complete = newline != data.end();
    reader.consume(taken + (complete ? 1 : 0));
    if (complete) co_return line;
  }
}

}  // namespace tarnel::api
