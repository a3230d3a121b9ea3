#include "api/frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "tests/support/async_runner.hpp"

namespace tarnel::api {
namespace {

namespace asio = boost::asio;
using socket_type = asio::local::stream_protocol::socket;

// Feeds `bytes` into one end of a socket pair, closes it, and reads frames from the other end
// until the first failure. Returns the frames read and the error that ended them.
struct Outcome {
  std::vector<std::string> frames;
  std::error_code error;
};

Outcome read_all(test::AsyncRunner& runner, const std::string& bytes, std::size_t limit) {
  return runner.run([&]() -> asio::awaitable<Outcome> {
    socket_type writer(co_await asio::this_coro::executor);
    socket_type reader_socket(co_await asio::this_coro::executor);
    asio::local::connect_pair(writer, reader_socket);
    BufferedReader reader(std::move(reader_socket));
    // Written in the background so that lines larger than the socket buffer still flow.
    std::thread feeder([&writer, &bytes] {
      boost::system::error_code ignored;
      asio::write(writer, asio::buffer(bytes), ignored);
      writer.shutdown(socket_type::shutdown_send, ignored);
    });
    Outcome outcome;
    for (;;) {
      auto frame = co_await read_frame(reader, limit);
      if (!frame) {
        outcome.error = frame.error();
        break;
      }
      outcome.frames.push_back(*frame);
    }
    reader.stream().close();
    feeder.join();
    co_return outcome;
  }());
}

TEST(ReadFrame, AcceptsALineOfExactlyTheLimit) {
  test::AsyncRunner runner;
  auto outcome = read_all(runner, "0123456789\n", 10);
  ASSERT_EQ(outcome.frames, std::vector<std::string>{"0123456789"});
  // Asking for another line after a complete one at end of stream is still an error.
  EXPECT_EQ(outcome.error, frame_errc::incomplete_response);
  EXPECT_EQ(outcome.error.message(), "incomplete response");
}

TEST(ReadFrame, RefusesALineOverTheLimit) {
  test::AsyncRunner runner;
  auto outcome = read_all(runner, "0123456789A\n", 10);
  EXPECT_TRUE(outcome.frames.empty());
  EXPECT_EQ(outcome.error, frame_errc::frame_exceeds_limit);
  EXPECT_EQ(outcome.error.message(), "frame exceeds limit");
}

TEST(ReadFrame, EndOfStreamMidLineIsIncomplete) {
  test::AsyncRunner runner;
  auto outcome = read_all(runner, "abc", 10);
  EXPECT_TRUE(outcome.frames.empty());
  EXPECT_EQ(outcome.error, frame_errc::incomplete_response);
}

TEST(ReadFrame, JoinsLinesAcrossBufferRefillsAndKeepsWhatFollows) {
  test::AsyncRunner runner;
  const std::string long_line(3 * reader_buffer_bytes + 17, 'x');
  auto outcome = read_all(runner, long_line + "\nshort\n\n", max_event_bytes);
  ASSERT_EQ(outcome.frames.size(), 3u);
  EXPECT_EQ(outcome.frames[0], long_line);
  EXPECT_EQ(outcome.frames[1], "short");
  EXPECT_EQ(outcome.frames[2], "");
}

// Wherever the stream ends, the complete lines before that point arrive and the rest is reported
// as incomplete.
TEST(ReadFrame, EveryEndOfStreamKeepsTheCompleteLines) {
  test::AsyncRunner runner;
  const std::string stream = "one\n\ntwo\n";
  const std::vector<std::string> lines = {"one", "", "two"};
  const std::size_t line_ends[] = {4, 5, 9};  // the byte count at which each line is complete
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    const std::string sent = stream.substr(0, cut);
    const auto complete =
        std::ranges::count_if(line_ends, [&](std::size_t end) { return end <= cut; });
    const std::vector<std::string> expected(lines.begin(), lines.begin() + complete);
    auto outcome = read_all(runner, sent, 10);
    EXPECT_EQ(outcome.frames, expected) << cut;
    EXPECT_EQ(outcome.error, frame_errc::incomplete_response) << cut;
  }
}

}  // namespace
}  // namespace tarnel::api
