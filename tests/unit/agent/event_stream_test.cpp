/*
 * Drives an EventStream over a connected pair of local sockets and reads the client side as an
 * HTTP response with an NDJSON body. Output events come first as stdout lines, followed by one
 * final line that is either the result or an error. Each line has a 1 MiB frame limit. An
 * oversized result is replaced by an output_too_large error, while oversized output is refused to
 * the caller of out and left out of the stream.
 */
#include "guest-agent/rpc/event_stream.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <sstream>
#include <thread>

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using nlohmann::json;

// `{"type":"result","data":"` + text + `"}`
constexpr std::size_t result_overhead = 27;
// Each NDJSON line may be at most this many bytes, not counting its newline.
constexpr std::size_t frame_limit = 1'048'576;

// Streams one method outcome through an EventStream and returns what a client reads.
std::vector<std::string> answer_lines(const common::Result<json>& outcome,
                                      const std::string& output = "out\n") {
  asio::io_context io;
  asio::local::stream_protocol::socket server(io), client(io);
  asio::local::connect_pair(server, client);
  HttpStream stream(std::move(server));
  auto written = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<std::string> {
        EventStream events(stream);
        EXPECT_TRUE(co_await events.open());
        auto sent = co_await events.out(output);
        EXPECT_TRUE(co_await events.finish(outcome));
        stream.close();
        // Gives back the error text of the out call, or an empty string if the output was sent.
        co_return sent ? std::string() : sent.error().message();
      },
      asio::use_future);
  // The client reads while the answer is written: a large answer does not fit the socket buffer.
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Removes the parser's body limit so that no answer size is refused on the client side.
  parser.body_limit(boost::none);
  std::thread reader([&] { http::read(client, buffer, parser); });
  // Returns once the coroutine has finished and nothing else is pending on io.
  io.run();
  reader.join();
  EXPECT_EQ(written.get(), output.size() > frame_limit ? "response frame exceeds 1 MiB" : "");
  EXPECT_EQ(parser.get().result_int(), 200);
  EXPECT_EQ(parser.get()[http::field::content_type], "application/x-ndjson");
  std::vector<std::string> lines;
  std::istringstream body(parser.get().body());
  // getline drops each newline, so the size of a line does not count it.
  for (std::string line; std::getline(body, line);) lines.push_back(line);
  return lines;
}

TEST(EventStream, OutputThenTheTerminalEvent) {
  EXPECT_EQ(answer_lines(json{{"k", 1}}),
            (std::vector<std::string>{R"({"type":"stdout","data":"out\n"})",
                                      R"({"type":"result","data":{"k":1}})"}));
  EXPECT_EQ(answer_lines(common::fail("no such thing")),
            (std::vector<std::string>{
                R"({"type":"stdout","data":"out\n"})",
                R"({"type":"error","code":"runtime_error","message":"no such thing"})"}));
}

TEST(EventStream, AResultLineMayFillTheFrameLimitButNotExceedIt) {
  // With the 27 bytes of wrapping, this string makes a result line of exactly frame_limit bytes,
  // and one more character pushes it over.
  const std::string fits(frame_limit - result_overhead, 'x');
  auto lines = answer_lines(json(fits));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].size(), frame_limit);

  lines = answer_lines(json(fits + "x"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[1],
      R"({"type":"error","code":"output_too_large","message":"response frame exceeds 1 MiB"})");
}

TEST(EventStream, OversizeOutputIsRefusedWithoutBreakingTheStream) {
  // Output one byte over the limit is never written, but the result still follows, so the stream
  // holds only the result line.
  const auto lines = answer_lines(json(true), std::string(frame_limit + 1, 'o'));
  EXPECT_EQ(lines, (std::vector<std::string>{R"({"type":"result","data":true})"}));
}

}  // namespace
}  // namespace tarnel::agent
