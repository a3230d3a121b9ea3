/*
 * Drives the client side of a session over a stream whose reads end where the test chooses. It
 * checks the upgrade response, the framed events after it, and the request and frames the client
 * writes. PiecesStream feeds BufferedReader, and read_upgrade_response must accept the head before
 * read_session_event reads frames. session_outcome folds the whole exchange into one string, so
 * many inputs and every split point of each can be compared with one expected text. Other tests
 * call decode_session_event, upgrade_request, stdin_frames and client_frame directly to check
 * strictness and size limits.
 */
#include "api/session.hpp"

#include <gtest/gtest.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/base64.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::api {
namespace {

namespace asio = boost::asio;

// A stream that hands out its pieces in order, never more than one piece per read, so that a
// test decides where reads end.
class PiecesStream {
 public:
  using executor_type = asio::any_io_executor;

  // Pieces are served in the given order; empty pieces are allowed and are skipped.
  PiecesStream(executor_type executor, std::vector<std::string> pieces)
      : executor_(std::move(executor)), pieces_(std::move(pieces)) {}

  executor_type get_executor() const { return executor_; }

  template <class MutableBuffer, class Token>
  auto async_read_some(const MutableBuffer& buffer, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this, buffer](auto handler) {
          // Step past every piece already used up, empty ones included, so that a read never
          // completes with zero bytes while data remains.
          while (next_ < pieces_.size() && offset_ == pieces_[next_].size()) {
            ++next_;
            offset_ = 0;
          }
          boost::system::error_code error;
          std::size_t copied = 0;
          // Once every piece is used, each further read reports eof with nothing copied.
          if (next_ == pieces_.size()) {
            error = asio::error::eof;
          } else {
            // buffer_copy copies no more than the buffer holds and only from the current piece, so
            // a read never spans two pieces; the rest of the piece waits for the next read.
            copied = asio::buffer_copy(buffer, asio::buffer(pieces_[next_]) + offset_);
            offset_ += copied;
          }
          // The completion is posted rather than called inline, on the handler's associated
          // executor or else the stream's.
          const auto executor = asio::get_associated_executor(handler, executor_);
          asio::post(executor, [handler = std::move(handler), error, copied]() mutable {
            std::move(handler)(error, copied);
          });
        },
        token);
  }

 private:
  executor_type executor_;
  std::vector<std::string> pieces_;
  // next_ indexes the current piece, and offset_ counts its bytes already handed out.
  std::size_t next_ = 0;
  std::size_t offset_ = 0;
};

// What a client makes of a server's bytes: the output it shows, then how the session ends.
std::string session_outcome(std::vector<std::string> pieces) {
  // The coroutine's result is the shown output followed by exit:N or failed:message; the first
  // failure of the head, a frame or its base64 data ends it.
  return test::run_to_end([](std::vector<std::string> pieces) -> asio::awaitable<std::string> {
    BufferedReader reader(PiecesStream(co_await asio::this_coro::executor, std::move(pieces)));
    auto accepted = co_await read_upgrade_response(reader);
    if (!accepted) co_return "failed:" + accepted.error().message();
    std::string shown;
    for (;;) {
      auto event = co_await read_session_event(reader);
      if (!event) co_return shown + "failed:" + event.error().message();
      // Output data is base64 and is shown decoded, so the text after stdout: is what bytes()
      // returns; any other event type, such as error, ends the session with its message.
      if (event->type == "stdout" || event->type == "stderr") {
        auto bytes = event->bytes();
        if (!bytes) co_return shown + "failed:" + bytes.error().message();
        shown += event->type + ":" + *bytes + " ";
      } else if (event->type == "exit") {
        co_return shown + "exit:" + std::to_string(event->exit_code);
      } else {
        co_return shown + "failed:" + event->message;
      }
    }
  }(std::move(pieces)));
}

// A full accepting head: status 101, an Upgrade header and the empty line.
constexpr std::string_view accepted = "HTTP/1.1 101 UPGRADED\r\nUpgrade: tarnel-session\r\n\r\n";

// Wherever the reads end, the client sees the same session.
TEST(SessionStream, EveryCutOfTheInputReadsTheSame) {
  const std::string head(accepted);
  // The cases show that a head with an empty reason and no Upgrade header is still accepted, and
  // that a refused head is quoted with its newlines dropped and its carriage returns kept. An exit
  // frame without exit_code reads as 0, unknown members are ignored, and a last frame without its
  // newline counts as a disconnect.
  const std::pair<std::string, std::string> cases[] = {
      {head + R"({"type":"stdout","data":"aGk="})"
              "\n"
              R"({"type":"exit","exit_code":3})"
              "\n",
       "stdout:hi exit:3"},
      {head + R"({"type":"stderr","data":"b29w","extra":[1]})"
              "\n"
              R"({"type":"exit"})"
              "\n",
       "stderr:oop exit:0"},
      {"HTTP/1.1 101 \r\n\n\r\n{\"type\":\"exit\",\"exit_code\":4294967295}\n", "exit:4294967295"},
      {head + R"({"type":"error","message":"no such container"})"
              "\n",
       "failed:no such container"},
      {"HTTP/1.1 500 Oops\r\nA: b\r\n\r\n{\"type\":\"exit\"}\n",
       "failed:Session refused: HTTP/1.1 500 Oops\rA: b\r"},
      {"HTTP/1.0 101 Switching\r\n\r\n", "failed:Session refused: HTTP/1.0 101 Switching\r"},
      {"HTTP/1.1 101", "failed:incomplete response"},
      {head + R"({"type":"stdout","data":"aGk="})",
       "failed:Session disconnected before a complete frame"},
      {head, "failed:Session disconnected before a complete frame"},
      {head + R"({"data":"aGk="})"
              "\n",
       "failed:missing field `type` at line 1, column 15"},
      {head + R"({"type":"exit","exit_code":-1})"
              "\n",
       "failed:invalid value for `exit_code`: expected an unsigned integer up to 4294967295 at "
       "line 1, column 30"},
  };
  for (const auto& [input, expected] : cases) {
    // Each cut from 0 to the full length, both ends included, splits the input into two pieces,
    // either of which may be empty.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
      EXPECT_EQ(session_outcome({input.substr(0, cut), input.substr(cut)}), expected)
          << "cut at " << cut << " of " << input;
    }
  }
}

TEST(SessionStream, LimitsOfTheHeadAndOfFrames) {
  const std::string head(accepted);
  // `pad` is an unknown member that brings the frame line to the size wanted.
  const auto frame_of = [](std::size_t size) {
    const std::string start = R"({"type":"stdout","data":"QUFB","pad":")";
    // The start is 38 characters and the end is a quote, a brace and a newline, so the line before
    // its newline is exactly size bytes: 38 + 65,496 + 2 = 65,536 for frame_of(65'536).
    return start + std::string(size - start.size() - 2, 'x') + "\"}\n";
  };
  const std::pair<std::string, std::string> cases[] = {
      {head + frame_of(65'536) + "{\"type\":\"exit\"}\n", "stdout:AAA exit:0"},
      {head + frame_of(65'537), "failed:Session frame exceeds 64 KiB"},
      {"HTTP/1.1 101 " + std::string(8'192 - 13, 'x') + "\n\r\n{\"type\":\"exit\"}\n", "exit:0"},
      {"HTTP/1.1 101 " + std::string(8'192 - 12, 'x') + "\n\r\n", "failed:frame exceeds limit"},
      {"HTTP/1.1 101 \n" + std::string(6'000, 'h') + "\n" + std::string(6'000, 'h') + "\n" +
           std::string(6'000, 'h') + "\n\r\n",
       "failed:Oversized session handshake"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(session_outcome({input}), expected) << input.substr(0, 60);
  }
}

TEST(SessionFrames, ServerFramesAreStrictAboutTypeAndRepeats) {
  // Repeated members are refused at the column of the closing brace: in the first line the 29th
  // character is the final brace.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"type":"exit","type":"exit"})", "duplicate field `type` at line 1, column 29"},
      {R"({"type":"stdout","data":"a","data":"b"})", "duplicate field `data` at line 1, column 39"},
      {R"({"type":7})", "invalid type for `type`: expected a string at line 1, column 10"},
      {R"({"type":"exit"} x)", "trailing characters at line 1, column 17"},
      // Shaped like the server's output frames at both ends, and still refused.
      {R"({"data":"QQ==","type":"stdout","type":"stderr"})",
       "duplicate field `type` at line 1, column 47"},
      {R"({"data":"QQ==","data":"QUFB","type":"stdout"})",
       "duplicate field `data` at line 1, column 45"},
  };
  for (const auto& [line, message] : cases) {
    const auto event = decode_session_event(line);
    ASSERT_FALSE(event) << line;
    EXPECT_EQ(event.error().message(), message) << line;
  }
  // White space after the object is allowed, unlike any other trailing character.
  const auto white_space_after = decode_session_event("{\"type\":\"exit\"} \t");
  ASSERT_TRUE(white_space_after);
  EXPECT_EQ(white_space_after->exit_code, 0u);
}

// The server writes output frames compact with their members in order; any other spelling of
// the same frame reads the same.
TEST(SessionFrames, OutputFramesReadTheSameInAnySpelling) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"data":"QUFB","type":"stdout"})", "stdout"},
      {R"({"data":"QUFB","type":"stderr"})", "stderr"},
      {R"({"type":"stdout","data":"QUFB"})", "stdout"},
      {R"( { "data" : "QUFB" , "type" : "stderr" } )", "stderr"},
      {R"({"data":"QUFB","type":"stdout","extra":1})", "stdout"},
  };
  for (const auto& [line, type] : cases) {
    const auto event = decode_session_event(line);
    ASSERT_TRUE(event) << line;
    EXPECT_EQ(event->type, type) << line;
    EXPECT_EQ(event->bytes(), "AAA") << line;
  }
  // Empty data decodes to no bytes rather than to an error.
  const auto empty = decode_session_event(R"({"data":"","type":"stdout"})");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->bytes(), "");
}

TEST(SessionFrames, ClientSideLimits) {
  const auto request = upgrade_request({{"id", "web"}});
  ASSERT_TRUE(request);
  // Content-Length 12 is the byte length of the compact body {"id":"web"}.
  EXPECT_EQ(*request,
            "POST /tarnel/session HTTP/1.1\r\nHost: tarnel\r\nConnection: Upgrade\r\nUpgrade: "
            "tarnel-session\r\nContent-Type: application/json\r\nContent-Length: 12\r\n\r\n"
            R"({"id":"web"})");
  // An id of 131,072 characters is 128 KiB by itself, so the body with its JSON around it is over
  // the limit.
  const auto too_long = upgrade_request({{"id", std::string(131'072, 'w')}});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "Session request exceeds 128 KiB");

  // A 40,000-byte paste is split into stdin frames of at most 16,384 data bytes: 16,384 + 16,384 +
  // 7,232.
  const auto paste = stdin_frames(std::string(40'000, 'p'));
  ASSERT_EQ(paste.size(), 3u);
  std::size_t sizes[3];
  for (std::size_t i = 0; i < 3; ++i) {
    sizes[i] = common::decode_base64(paste[i]["data"].get<std::string>())->size();
  }
  EXPECT_EQ(std::vector<std::size_t>(sizes, sizes + 3),
            (std::vector<std::size_t>{16'384, 16'384, 7'232}));
  // client_frame writes a frame as its compact dump followed by a newline.
  EXPECT_EQ(*client_frame(paste[2]), paste[2].dump() + "\n");

  // 65,535 bytes of JSON are the most a client frame may be.
  const auto frame_with = [](std::size_t size) {
    // The JSON around the data, {"type":"stdin","data":""}, is 26 bytes, so size - 26 characters
    // of data make a frame of exactly size bytes.
    return nlohmann::json{{"type", "stdin"}, {"data", std::string(size - 26, 'A')}};
  };
  EXPECT_EQ(frame_with(65'535).dump().size(), 65'535u);
  EXPECT_TRUE(client_frame(frame_with(65'535)));
  const auto over = client_frame(frame_with(65'536));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "Session frame exceeds 64 KiB");
}

}  // namespace
}  // namespace tarnel::api
