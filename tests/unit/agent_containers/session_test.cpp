/*
 * Tests the session layer: decoding client frames and session options, encoding server frames and
 * the 8-byte multiplexed header, and the hub that fans process output out to subscribers and lets
 * one of them own stdin. It also covers detach-key parsing and watching, and the frame and raw
 * relays over a socket pair to real local processes. Relays::run builds a LocalProcess and a
 * SessionHub, and attaches a client before starting the process so that no output is missed. Only
 * then does it spawn the pump. read_session collects stdout and stderr data until the final exit
 * or error frame.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "guest-agent/containers/sessions/detach_keys.hpp"
#include "guest-agent/containers/sessions/frame_relay.hpp"
#include "guest-agent/containers/sessions/raw_relay.hpp"
#include "guest-agent/containers/sessions/session_frame.hpp"
#include "guest-agent/containers/sessions/session_options.hpp"
#include "nlohmann/json.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/session_client.hpp"
#include "tests/unit/agent_containers/local_process.hpp"

namespace tarnel::agent::sessions {
namespace {

namespace asio = boost::asio;
using common::Result;
using nlohmann::json;
using test::LocalProcess;
using test::pump_owned;
using test::SessionClient;

// A newline-terminated stdin frame with the bytes base64-encoded.
std::string stdin_frame(std::string_view bytes) {
  return json{{"type", "stdin"}, {"data", common::encode_base64(bytes)}}.dump() + "\n";
}

// A server frame as the client reads it: type, decoded data, exit code, message.
struct Frame {
  std::string type;
  std::string data;
  std::uint32_t exit_code = 0;
  std::string message;
};

// Fields that are absent keep their defaults: exit code 0 and empty strings.
Frame frame_of(const std::string& line) {
  const json value = json::parse(line);
  Frame frame;
  frame.type = value.at("type").get<std::string>();
  if (value.contains("data"))
    frame.data = common::decode_base64(value["data"].get<std::string>()).value();
  if (value.contains("exit_code")) frame.exit_code = value["exit_code"].get<std::uint32_t>();
  if (value.contains("message")) frame.message = value["message"].get<std::string>();
  return frame;
}

// Frames until the last one ("exit" or "error"), with the output of each stream joined.
struct Session {
  std::string out;
  std::string err;
  Frame last;
};

// Stops at the end of the stream or at the first frame that is neither stdout nor stderr, and
// expects no frame after that one.
Session read_session(SessionClient& client) {
  Session session;
  while (auto line = client.line()) {
    Frame frame = frame_of(*line);
    if (frame.type == "stdout") {
      session.out += frame.data;
    } else if (frame.type == "stderr") {
      session.err += frame.data;
    } else {
      session.last = frame;
      EXPECT_FALSE(client.line()) << "frames after the last one";
      break;
    }
  }
  return session;
}

// An exit frame is not a client frame, and a frame without a type is unknown. Invalid base64 and
// text after the JSON are refused with the decoder's own message.
TEST(SessionFrames, ClientFramesAndTheirRefusals) {
  const auto input = decode_client_frame(R"({"data":"aGk=","type":"stdin"})");
  ASSERT_TRUE(input);
  EXPECT_EQ(input->type, ClientFrame::Type::stdin_data);
  EXPECT_EQ(input->data, "hi");
  const auto resize = decode_client_frame(R"({"height":30,"type":"resize","width":100})");
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->width, 100);
  EXPECT_EQ(resize->height, 30);
  EXPECT_EQ(decode_client_frame(R"({"type":"eof"})")->type, ClientFrame::Type::eof);
  EXPECT_EQ(decode_client_frame(R"({"type":"close"})")->type, ClientFrame::Type::close);
  const std::vector<std::pair<std::string, std::string>> refused{
      {R"({"type":"exit"})", "Unknown session frame"},
      {R"({"data":"aGk"})", "Unknown session frame"},
      {R"({"data":"a*k=","type":"stdin"})", "Invalid symbol 42, offset 1."},
      {R"({"type":"eof"} x)", "trailing characters at line 1, column 16"},
  };
  for (const auto& [line, message] : refused) {
    const auto frame = decode_client_frame(line);
    ASSERT_FALSE(frame) << line;
    EXPECT_NE(frame.error().message().find(message), std::string::npos) << frame.error().message();
  }
}

// An exit code of 0 is left out of the exit frame. The header is the stream byte, three zero
// bytes, then the length big-endian, so 16384 is 0x00004000.
TEST(SessionFrames, ServerFramesAndTheMultiplexedHeader) {
  EXPECT_EQ(output_frame(StdStream::err, "hi"), "{\"data\":\"aGk=\",\"type\":\"stderr\"}\n");
  EXPECT_EQ(exit_frame(0), "{\"type\":\"exit\"}\n");
  EXPECT_EQ(exit_frame(300), "{\"exit_code\":300,\"type\":\"exit\"}\n");
  EXPECT_EQ(error_frame("gone"), "{\"message\":\"gone\",\"type\":\"error\"}\n");
  EXPECT_EQ(multiplexed_header(StdStream::out, 16384), std::string("\x01\0\0\0\0\0\x40\0", 8));
  EXPECT_EQ(multiplexed_header(StdStream::err, 0x01020304),
            std::string("\x02\0\0\0\x01\x02\x03\x04", 8));
}

// Unknown fields, an out-of-range width, a wrong type, a non-object and trailing JSON are all
// refused. width defaults to 80 when absent. session_environment adds TERM=xterm-256color only
// when no TERM is given.
TEST(SessionOptionsDecoding, StrictAndWithTheTerminalType) {
  const auto options = decode_session_options(
      R"({"command":["sh"],"env":["A=1"],"height":30,"id":"box","stdin":true,"tty":true,"user":"","width":100,"workdir":""})");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->command, std::vector<std::string>{"sh"});
  EXPECT_EQ(options->width, 100);
  EXPECT_EQ(decode_session_options(R"({"attach":true,"id":"box"})")->width, 80);
  for (const char* body : {R"({"id":"box","extra":1})", R"({"id":"box","width":65536})",
                           R"({"id":7})", R"([])", R"({"id":"box"} {})"}) {
    EXPECT_FALSE(decode_session_options(body)) << body;
  }
  EXPECT_EQ(session_environment({"A=1"}), (std::vector<std::string>{"A=1", "TERM=xterm-256color"}));
  EXPECT_EQ(session_environment({"TERM=dumb"}), std::vector<std::string>{"TERM=dumb"});
}

// A process whose output never ends on its own; publishing is driven by the test.
class Silent final : public SessionProcess {
 public:
  asio::awaitable<Result<void>> write_stdin(std::string_view bytes) override {
    input += bytes;
    co_return Result<void>{};
  }
  asio::awaitable<Result<void>> close_stdin() override { co_return Result<void>{}; }
  asio::awaitable<Result<void>> resize(std::uint16_t width, std::uint16_t height) override {
    sizes.emplace_back(width, height);
    co_return Result<void>{};
  }
  asio::posix::stream_descriptor* output(StdStream) override { return nullptr; }
  asio::awaitable<Result<int>> wait() override { co_return 0; }
  std::string input;
  std::vector<std::pair<int, int>> sizes;
};

// 40,000 bytes reach each subscriber in chunks of at most 16384 (16384 + 16384 + 7232), followed
// by the exit with code 7. Only one subscriber owns input at a time, and once it is destroyed
// another may claim it. An input frame over 16384 bytes is refused and not written.
TEST(SessionHubs, FanOutInChunksInputFromOneAndResizeChecks) {
  test::AsyncRunner runner(1);
  auto process = std::make_shared<Silent>();
  auto hub = std::make_shared<SessionHub>(process, true);
  auto first = hub->subscribe(runner.executor());
  auto second = hub->subscribe(runner.executor());
  runner.run([&]() -> asio::awaitable<void> {
    co_await hub->publish(StdStream::out, std::string(40'000, 'x'));
    co_await hub->finish(7);
  }());
  for (auto* subscriber : {first.get(), second.get()}) {
    std::vector<std::size_t> chunks;
    for (;;) {
      const HubEvent event = runner.run(subscriber->next());
      if (event.kind == HubEvent::Kind::exit) {
        EXPECT_EQ(event.exit_code, 7);
        break;
      }
      chunks.push_back(event.bytes.size());
    }
    EXPECT_EQ(chunks, (std::vector<std::size_t>{16384, 16384, 7232}));
  }
  // Late subscribers learn the exit at once.
  EXPECT_EQ(runner.run(hub->subscribe(runner.executor())->next()).exit_code, 7);

  EXPECT_TRUE(first->claim_input());
  EXPECT_FALSE(second->claim_input());
  EXPECT_TRUE(runner.run(first->write_input("a")));
  EXPECT_EQ(runner.run(first->write_input(std::string(16385, 'b'))).error().message(),
            "stdin frame too large");
  // A subscriber that has not claimed input cannot write.
  EXPECT_FALSE(runner.run(second->write_input("c")));
  first.reset();
  EXPECT_TRUE(second->claim_input());
  EXPECT_TRUE(runner.run(second->write_input(std::string(16384, 'd'))));
  EXPECT_EQ(process->input, "a" + std::string(16384, 'd'));

  // Width and height must each be between 1 and 65535. Refused sizes never reach the process,
  // which sees only 65535x1.
  for (const auto& [width, height] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {0, 24}, {80, 0}, {65536, 24}, {80, 65536}, {-1, 24}}) {
    EXPECT_EQ(runner.run(second->resize(width, height)).error().message(), "invalid terminal size")
        << width << "x" << height;
  }
  EXPECT_TRUE(runner.run(second->resize(65535, 1)));
  EXPECT_EQ(process->sizes, (std::vector<std::pair<int, int>>{{65535, 1}}));
}

// Which relay a test connection uses: JSON line frames or the raw stream.
enum class Form { frames, raw };

// Serves one connection as the agent's server does: the relay, then the subscriber leaves, then
// the connection ends without dropping what the client still sends (which would reset it).
asio::awaitable<void> relay_owned(asio::local::stream_protocol::socket socket,
                                  std::unique_ptr<SessionHub::Subscriber> subscriber, Form form,
                                  bool tty) {
  // The raw relay is given the keys parsed from an empty spelling, which are the default Ctrl-P
  // Ctrl-Q.
  if (form == Form::frames) {
    co_await relay_frames(socket, {}, *subscriber);
  } else {
    co_await relay_raw(socket, {}, *subscriber, tty, true, *parse_detach_keys(""));
  }
  // Releasing the subscriber frees its input claim for the next client before the socket is
  // closed.
  subscriber.reset();
  socket.shutdown(asio::socket_base::shutdown_send);
  std::string discard(65536, '\0');
  for (;;) {
    auto [error, read] =
        co_await socket.async_read_some(asio::buffer(discard), asio::as_tuple(asio::use_awaitable));
    if (error) break;
  }
}

// Real processes on this machine, served through a hub by a relay on one end of a socket pair.
class Relays : public ::testing::Test {
 protected:
  // Joins a relay of the given form to the hub; the client's end.
  std::unique_ptr<SessionClient> attach(Form form, bool stdin = true) {
    // The two ends of a connected pair: the server end goes to relay_owned, and the client end's
    // descriptor goes to SessionClient.
    asio::local::stream_protocol::socket server(runner_.executor());
    asio::local::stream_protocol::socket client(runner_.executor());
    asio::local::connect_pair(server, client);
    // The processes under test must not hold the connection open.
    for (auto* end : {&server, &client}) ::fcntl(end->native_handle(), F_SETFD, FD_CLOEXEC);
    // Subscribed before the test goes on, so that no output is missed.
    auto subscriber = hub_->subscribe(runner_.executor());
    // Claimed here, before the relay starts, so another attach cannot take input while this
    // subscriber lives.
    if (stdin) subscriber->claim_input();
    asio::co_spawn(runner_.executor(),
                   relay_owned(std::move(server), std::move(subscriber), form, hub_->tty()),
                   asio::detached);
    return std::make_unique<SessionClient>(client.release());
  }

  // The hub and the subscriber exist before the process starts, and the pump is spawned only after
  // start has succeeded.
  std::unique_ptr<SessionClient> run(std::vector<std::string> argv, Form form, bool tty = false,
                                     bool stdin = true) {
    process_ = std::make_shared<LocalProcess>(runner_.executor(), std::move(argv),
                                              session_environment({}), tty, 80, 24);
    hub_ = std::make_shared<SessionHub>(process_, tty);
    auto client = attach(form, stdin);
    EXPECT_TRUE(process_->start());
    asio::co_spawn(runner_.executor(), pump_owned(hub_, process_), asio::detached);
    return client;
  }

  test::AsyncRunner runner_{1};
  std::shared_ptr<LocalProcess> process_;
  std::shared_ptr<SessionHub> hub_;
};

// 40,000 bytes are sent in frames of at most 16384, the input limit. Then eof closes cat's stdin,
// so it exits with 0 after echoing all of it.
TEST_F(Relays, FramesCarryInputOutputAndTheExit) {
  auto client = run({"cat"}, Form::frames);
  const std::string paste(40'000, 'p');
  for (std::size_t at = 0; at < paste.size(); at += 16384) {
    client->send(stdin_frame(paste.substr(at, 16384)));
  }
  client->send("{\"type\":\"eof\"}\n");
  const Session session = read_session(*client);
  EXPECT_EQ(session.out, paste);
  EXPECT_EQ(session.last.type, "exit");
  EXPECT_EQ(session.last.exit_code, 0u);
}

// TERM comes from session_environment, since no variables are given.
TEST_F(Relays, FramesSeparateTheStreamsAndCarryTheStatus) {
  auto client = run({"sh", "-c", "echo out; echo err >&2; echo $TERM; exit 3"}, Form::frames);
  const Session session = read_session(*client);
  EXPECT_EQ(session.out, "out\nxterm-256color\n");
  EXPECT_EQ(session.err, "err\n");
  EXPECT_EQ(session.last.type, "exit");
  EXPECT_EQ(session.last.exit_code, 3u);
}

TEST_F(Relays, ATerminalTakesResizes) {
  // On a terminal, stty size prints rows then columns, so the first line is "24 80". Output is
  // read until that appears so that the resize comes after the first stty. The carriage return
  // ends read, and the second stty shows "30 100".
  auto client = run({"sh", "-c", "stty size; read line; stty size"}, Form::frames, true);
  std::string seen;
  while (seen.find("24 80") == std::string::npos) {
    auto line = client->line();
    ASSERT_TRUE(line);
    seen += frame_of(*line).data;
  }
  client->send("{\"height\":30,\"type\":\"resize\",\"width\":100}\n");
  client->send(stdin_frame("\r"));
  const Session session = read_session(*client);
  EXPECT_NE(session.out.find("30 100"), std::string::npos) << session.out;
  EXPECT_EQ(session.last.type, "exit");
}

TEST_F(Relays, RefusedFramesEndTheSessionWithAnError) {
  // Each refused frame ends that client's session with an error frame carrying the message. 70,000
  // spaces without a newline go past the 64 KiB frame limit.
  const std::vector<std::pair<std::string, std::string>> cases{
      {stdin_frame(std::string(16385, 'x')), "stdin frame too large"},
      {"{\"height\":0,\"type\":\"resize\",\"width\":80}\n", "invalid terminal size"},
      {"{\"type\":\"hello\"}\n", "Unknown session frame"},
      {std::string(70'000, ' '), "Session frame exceeds 64 KiB"},
  };
  // Each case starts a fresh cat on a terminal. An eof from a second client ends it, which shows
  // the process outlived the refused client.
  for (const auto& [frame, message] : cases) {
    auto client = run({"cat"}, Form::frames, true);
    client->send(frame);
    const Session session = read_session(*client);
    EXPECT_EQ(session.last.type, "error") << message;
    EXPECT_EQ(session.last.message, message);
    // The process goes on without the client; another ends it.
    auto other = attach(Form::frames);
    other->send("{\"type\":\"eof\"}\n");
    EXPECT_EQ(read_session(*other).last.type, "exit") << message;
  }
}

// A close frame ends the first relay with no exit frame, yet cat keeps running. A second client's
// input is echoed, and its eof brings the exit.
TEST_F(Relays, ClosingDetachesWithoutStoppingTheProcess) {
  auto first = run({"cat"}, Form::frames);
  first->send(stdin_frame("one\n"));
  EXPECT_EQ(frame_of(first->line().value()).data, "one\n");
  first->send("{\"type\":\"close\"}\n");
  // The relay ends at once: the connection closes with no exit frame.
  EXPECT_FALSE(first->line());
  auto second = attach(Form::frames);
  second->send(stdin_frame("two\n"));
  second->send("{\"type\":\"eof\"}\n");
  const Session session = read_session(*second);
  EXPECT_EQ(session.out, "two\n");
  EXPECT_EQ(session.last.type, "exit");
}

// Without a terminal, output comes as 8-byte headers, each followed by its payload. Stream 1 is
// stdout and 2 is stderr, and the length is read big-endian from bytes 4 to 7. close_writing ends
// cat's input, and an empty header read means the stream has ended.
TEST_F(Relays, RawStreamWithoutTerminalIsMultiplexed) {
  auto client = run({"sh", "-c", "cat; echo done >&2"}, Form::raw);
  client->send("abc");
  client->close_writing();
  std::string out;
  std::string err;
  for (;;) {
    const std::string header = client->bytes(8);
    if (header.empty()) break;
    ASSERT_EQ(header.size(), 8u);
    ASSERT_EQ(header.substr(1, 3), std::string(3, '\0'));
    const std::uint32_t length =
        static_cast<unsigned char>(header[4]) << 24 | static_cast<unsigned char>(header[5]) << 16 |
        static_cast<unsigned char>(header[6]) << 8 | static_cast<unsigned char>(header[7]);
    (header[0] == 1 ? out : err) += client->bytes(length);
    ASSERT_TRUE(header[0] == 1 || header[0] == 2);
  }
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(err, "done\n");
}

// Ctrl-P Ctrl-Q (or the keys a client names) ends a terminal's session; a Ctrl-P that the next
// key does not follow is input after all.
TEST(DetachKeys, DockersSpellingsAndTheirBytes) {
  // The empty spelling gives the default pair. The ctrl- prefix is matched in any case, and @, [
  // and _ map to the bytes expected here.
  EXPECT_EQ(*parse_detach_keys(""), "\x10\x11");
  EXPECT_EQ(*parse_detach_keys("ctrl-a,X,ctrl-@,ctrl-[,ctrl-_,CTRL-Z"),
            std::string("\x01X\0\x1b\x1f\x1a", 6));
  for (const char* bad : {"ctrl-", "ctrl-1", "ab", "a,,b", "ctrl-pp"}) {
    EXPECT_EQ(parse_detach_keys(bad).error().message(),
              std::string("Invalid detach keys (") + bad + ") provided");
  }
  // A sequence split across reads is found; its held bytes go on when it does not complete.
  DetachWatch watch("\x10\x11");
  const auto first = watch.feed("ab\x10");
  EXPECT_EQ(first.input, "ab");
  EXPECT_FALSE(first.detached);
  const auto second = watch.feed(
      "\x10"
      "c\x10");
  EXPECT_EQ(second.input,
            "\x10\x10"
            "c");
  const auto third = watch.feed("\x11rest");
  EXPECT_EQ(third.input, "");
  EXPECT_TRUE(third.detached);
}

// With a terminal there are no headers, and the terminal turns the newline into CR LF. This client
// does not claim stdin.
TEST_F(Relays, RawStreamWithTerminalIsTheBytesAsTheyCome) {
  auto client = run({"sh", "-c", "echo hi; exit 0"}, Form::raw, true, false);
  EXPECT_EQ(client->rest(), "hi\r\n");
}

}  // namespace
}  // namespace tarnel::agent::sessions
