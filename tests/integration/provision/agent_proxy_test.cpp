/*
 * Drives the tarnel-agent-proxy guest program in its rpc, docker and buildkit modes. In each test
 * a GuestProgram's standard input and output play the host, and a StandInSocket bound at the agent
 * or buildkit path plays the peer. The rpc tests check that one request line becomes a POST /rpc
 * with a Content-Length, that chunked replies are streamed out event by event, and that each
 * failure becomes one error line. The docker tests check the four-byte length framing, where an
 * empty frame means half-close, and the 503 answer; buildkit is checked as a plain copy both ways.
 * AgentProxyTest points both socket variables into a fresh TempDir, so every test binds its own
 * sockets.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "tests/integration/provision/guest_program.hpp"

namespace tarnel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The exact line rpc mode prints on failure: one JSON object with code "unavailable", ending in a
// newline. The message is pasted in unescaped, so callers pass text without quotes or backslashes.
std::string rpc_error(const std::string& message) {
  return "{\"type\": \"error\", \"code\": \"unavailable\", \"message\": \"" + message + "\"}\n";
}

std::string unavailable_response(const std::string& message) {
  std::string body = "{\"message\": \"Tarnel guest service unavailable: " + message + "\"}";
  // Content-Length is counted from the body, so it follows the message length.
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nConnection: "
         "close\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Prefixes the payload with its length as four big-endian bytes; for example, 300 bytes gives the
// header 00 00 01 2C, and an empty payload gives four zero bytes, which docker mode reads as the
// host's half-close.
std::string frame(std::string_view payload) {
  std::uint32_t length = static_cast<std::uint32_t>(payload.size());
  std::string header = {static_cast<char>(length >> 24), static_cast<char>(length >> 16),
                        static_cast<char>(length >> 8), static_cast<char>(length)};
  return header + std::string(payload);
}

// Closes a stand-in connection when the test is done with it.
struct Connection {
  explicit Connection(int fd) : fd(fd) {}
  // Only a non-negative descriptor is closed, so tests that close early swap in -1 with
  // std::exchange and avoid a second close.
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Runs `work` against a running program. A program still stuck after half a minute is killed,
// so that a hang fails the test instead of stopping the suite; `work` must end once it is gone.
bool completes(GuestProgram& program, std::function<void()> work) {
  // std::launch::async puts the work on its own thread, so wait_for can really time out while
  // read_to_end blocks.
  auto done = std::async(std::launch::async, std::move(work));
  if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return true;
  ::kill(program.pid(), SIGKILL);
  // After SIGKILL the program's stdout closes, which ends a blocked read_to_end and lets this wait
  // return.
  done.wait();
  return false;
}

// Connections that fill the backlog of the listener at `path` while it takes none.
std::vector<std::unique_ptr<Connection>> fill_backlog(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // strncpy leaves the last byte of sun_path zero, so an over-long path is cut short instead of
  // losing its terminator.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  std::vector<std::unique_ptr<Connection>> waiting;
  // Non-blocking connects are queued until one fails, which happens once the listener's backlog is
  // full; every queued connection stays open in the returned vector until the vector is destroyed.
  for (;;) {
    auto connection =
        std::make_unique<Connection>(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
    if (::connect(connection->fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
      return waiting;
    waiting.push_back(std::move(connection));
  }
}

class AgentProxyTest : public ::testing::Test {
 protected:
  // With SIGPIPE ignored, a write to a program that has exited fails with an error that write_all
  // turns into an exception, and the test process is not killed.
  void SetUp() override { std::signal(SIGPIPE, SIG_IGN); }

  GuestProgram proxy(std::vector<std::string> args,
                     GuestProgram::Streams streams = GuestProgram::Streams::pipes) {
    return GuestProgram("tarnel-agent-proxy", std::move(args),
                        {"TARNEL_AGENT_SOCKET=" + agent_path_.string(),
                         "TARNEL_BUILDKIT_SOCKET=" + buildkit_path_.string()},
                        streams);
  }

  // dir_ is declared first because both socket paths below are built from it during member
  // initialisation.
  TempDir dir_;
  std::filesystem::path agent_path_ = dir_ / "agent.sock";
  std::filesystem::path buildkit_path_ = dir_ / "buildkitd.sock";
};

TEST_F(AgentProxyTest, RpcPostsTheLineAndStreamsTheEvents) {
  StandInSocket agent(agent_path_);
  GuestProgram program = proxy({"rpc"});
  std::string line = "{\"method\":\"container.list\"}\n";
  // The line is written before accept, because the proxy connects only once a request line has
  // arrived.
  program.write(line);

  Connection connection(agent.accept());
  ASSERT_GE(connection.fd, 0);
  std::string head = read_until(connection.fd, "\r\n\r\n");
  EXPECT_EQ(head,
            "POST /rpc HTTP/1.1\r\nHost: tarnel\r\nContent-Type: application/json\r\nConnection: "
            "close\r\n"
            "Content-Length: " +
                std::to_string(line.size()) + "\r\n\r\n");
  EXPECT_EQ(read_exactly(connection.fd, line.size()), line);

  // Each event reaches the host as soon as the agent sends it.
  std::string first = "{\"type\":\"stdout\",\"data\":\"a\"}\n";
  std::string last = "{\"type\":\"result\",\"value\":null}\n";
  write_all(connection.fd,
            "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nTransfer-Encoding: "
            "chunked\r\n\r\n");
  // Chunk sizes are written in hex: this 29-byte event goes out as "1d\r\n" followed by the event
  // and "\r\n".
  write_all(connection.fd,
            (std::ostringstream() << std::hex << first.size()).str() + "\r\n" + first + "\r\n");
  // The first event is read back before the last one is sent, which proves the proxy forwards each
  // chunk without waiting for the end of the body.
  EXPECT_EQ(program.read(first.size()), first);
  write_all(connection.fd, (std::ostringstream() << std::hex << last.size()).str() + "\r\n" + last +
                               "\r\n0\r\n\r\n");
  ::close(std::exchange(connection.fd, -1));
  // Only chunk payloads come out; the chunk sizes and the final zero-size chunk are removed.
  EXPECT_EQ(program.read_to_end(), last);
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(AgentProxyTest, RpcRequestLinesAreLimited) {
  StandInSocket agent(agent_path_);
  {
    GuestProgram program = proxy({"rpc"});
    // 131072 bytes plus the newline make 131073, the longest line the proxy still forwards; the
    // loop below shows that one byte more is refused.
    std::string longest(131072, 'x');
    program.write(longest + "\n");
    Connection connection(agent.accept());
    ASSERT_GE(connection.fd, 0);
    EXPECT_THAT(read_until(connection.fd, "\r\n\r\n"), HasSubstr("Content-Length: 131073\r\n"));
    EXPECT_EQ(read_exactly(connection.fd, 131073), longest + "\n");
    write_all(connection.fd, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n");
    EXPECT_EQ(program.read_to_end(), "ok\n");
  }
  // The second input has no newline at all, and closing stdin ends it; both inputs get the same
  // error and an exit status of 0.
  for (std::string input : {std::string(131073, 'x') + "\n", std::string("{\"method\":\"x\"}")}) {
    GuestProgram program = proxy({"rpc"});
    program.write(input);
    program.close_stdin();
    EXPECT_EQ(program.read_to_end(), rpc_error("invalid request frame")) << input.size();
    EXPECT_EQ(program.wait(), 0);
  }
}

TEST_F(AgentProxyTest, RpcFailuresBecomeOneErrorEvent) {
  {
    GuestProgram program = proxy({"rpc"});
    program.write("{}\n");
    // No StandInSocket exists yet, so connecting to the agent path fails with the system's
    // missing-file error.
    EXPECT_EQ(program.read_to_end(), rpc_error("[Errno 2] No such file or directory"));
    EXPECT_EQ(program.wait(), 0);
  }
  StandInSocket agent(agent_path_);
  struct Case {
    std::string reply;
    std::string output;
  } cases[] = {
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
       rpc_error("guest service returned HTTP 500")},
      {"", rpc_error("guest service closed the connection without a response")},
      {"HTTP/1.1 OK\r\n\r\n", rpc_error("malformed HTTP response")},
      {"HTTP/1.1 200 OK\r\nbroken\r\n\r\n", rpc_error("malformed HTTP response")},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       rpc_error("malformed HTTP response")},
      // What arrived before the body broke off has already gone to the host.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab",
       "ab" + rpc_error("guest service response ended early")},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab",
       "ab" + rpc_error("guest service response ended early")},
      {"HTTP/1.1 200 OK\r\n\r\nuntil the end", "until the end"},
  };
  // Each reply gets a fresh program and connection; closing right after the reply makes the proxy
  // see end of stream exactly after those bytes.
  for (const Case& c : cases) {
    GuestProgram program = proxy({"rpc"});
    program.write("{}\n");
    Connection connection(agent.accept());
    // Reads the header and the "{}\n" body so the proxy's whole request is consumed before the
    // reply is sent.
    read_until(connection.fd, "\r\n\r\n{}\n");
    write_all(connection.fd, c.reply);
    ::close(std::exchange(connection.fd, -1));
    EXPECT_EQ(program.read_to_end(), c.output);
    EXPECT_EQ(program.wait(), 0);
  }
}

TEST_F(AgentProxyTest, RpcHostLeavingCancelsTheRequest) {
  StandInSocket agent(agent_path_);
  GuestProgram program = proxy({"rpc"});
  program.write("{\"method\":\"container.wait\"}\n");
  Connection connection(agent.accept());
  read_until(connection.fd, "\r\n\r\n");
  read_until(connection.fd, "\n");
  // Closing stdin before the agent answers must make the proxy drop the agent connection, which
  // the agent sees as an empty read to end.
  program.close_stdin();
  // The agent sees its connection end while it has not answered yet.
  EXPECT_EQ(read_to_end(connection.fd), "");
  program.read_to_end();
  EXPECT_EQ(program.wait(), 0);

  // More than one request from the host ends the call before it reaches the agent.
  GuestProgram twice = proxy({"rpc"});
  // Two request lines make the call end with no output, and a one-second accept shows that no
  // connection was ever made.
  twice.write("{}\n{}\n");
  EXPECT_EQ(twice.read_to_end(), "");
  EXPECT_EQ(twice.wait(), 0);
  EXPECT_LT(agent.accept(1), 0);
}

TEST_F(AgentProxyTest, RpcConnectWaitsForRoomInTheBacklogButNotForAHostThatLeft) {
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nok\n";
  struct Case {
    bool host_leaves;
    std::string output;
  } cases[] = {{true, ""}, {false, "ok\n"}};
  for (const Case& c : cases) {
    StandInSocket agent(agent_path_);
    // With the backlog full, the proxy's connect cannot complete until the listener accepts.
    auto waiting = fill_backlog(agent_path_);
    ASSERT_FALSE(waiting.empty());
    GuestProgram program = proxy({"rpc"});
    program.write("{}\n");
    if (c.host_leaves) {
      program.close_stdin();
    } else {
      // The queued connections from fill_backlog are accepted and closed first, in queue order, so
      // the proxy's connection is the next one accepted.
      for (std::size_t i = 0; i < waiting.size(); ++i) ::close(agent.accept());
      Connection connection(agent.accept());
      read_until(connection.fd, "\r\n\r\n{}\n");
      write_all(connection.fd, answer);
    }
    std::string output;
    // completes limits a hang to 30 seconds; with the host gone, the proxy must stop waiting for
    // backlog room by itself.
    EXPECT_TRUE(completes(program, [&] { output = program.read_to_end(); })) << c.host_leaves;
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(program.wait(), 0);
  }
}

TEST_F(AgentProxyTest, StreamsKeepFlowingWhenThePeerWritesMoreThanItReads) {
  using Streams = GuestProgram::Streams;
  const auto plain = [](std::string_view bytes) { return std::string(bytes); };
  const auto frame_end = [](GuestProgram& program) { program.write(frame("")); };
  const auto input_end = [](GuestProgram& program) { program.close_stdin(); };
  // With pipes for its standard streams the program splices; with sockets it copies.
  struct Case {
    std::string mode;
    Streams streams;
    std::filesystem::path peer_path;
    std::function<std::string(std::string_view)> encode;
    std::function<void(GuestProgram&)> half_close;
  } cases[] = {
      {"docker", Streams::pipes, agent_path_, frame, frame_end},
      {"docker", Streams::sockets, agent_path_, frame, frame_end},
      {"buildkit", Streams::pipes, buildkit_path_, plain, input_end},
      {"buildkit", Streams::sockets, buildkit_path_, plain, input_end},
  };
  // A 4 MiB input whose bytes cycle through 251 values; since 251 does not divide 65536, each 64
  // KiB chunk starts at a different point in the cycle, so reordered chunks change the output.
  std::string input(std::size_t{4} << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>(i % 251);
  for (const Case& c : cases) {
    const auto name = c.mode + (c.streams == Streams::pipes ? " with pipes" : " with sockets");
    StandInSocket peer(c.peer_path);
    GuestProgram program = proxy({c.mode}, c.streams);
    // The docker mode connects once its input starts to come.
    std::thread host([&] {
      try {
        for (std::size_t at = 0; at < input.size(); at += 65536)
          program.write(c.encode(std::string_view(input).substr(at, 65536)));
        c.half_close(program);
      } catch (const std::exception&) {
      }
    });
    Connection connection(peer.accept());
    ASSERT_GE(connection.fd, 0) << name;
    // The peer answers each chunk four times before it reads the next one.
    std::string echoed;
    // Echoing every chunk four times before reading the next means the peer sends 16 MiB while
    // reading 4 MiB, so the proxy must keep copying back to the host while its forward direction
    // is blocked.
    std::thread echo([&] {
      try {
        char chunk[65536];
        for (ssize_t n; (n = ::read(connection.fd, chunk, sizeof(chunk))) > 0;) {
          for (int i = 0; i < 4; ++i) {
            write_all(connection.fd, {chunk, static_cast<std::size_t>(n)});
            echoed.append(chunk, static_cast<std::size_t>(n));
          }
        }
        ::shutdown(connection.fd, SHUT_WR);
      } catch (const std::exception&) {
      }
    });
    std::string output;
    EXPECT_TRUE(completes(program, [&] { output = program.read_to_end(); })) << name;
    host.join();
    echo.join();
    EXPECT_EQ(output.size(), 4 * input.size()) << name;
    // echoed is touched only by the echo thread and is read after join. EXPECT_TRUE keeps a
    // mismatch from printing 16 MiB.
    EXPECT_TRUE(output == echoed) << name;
    EXPECT_EQ(program.wait(), 0) << name;
  }
}

// The agent is connected only once the request starts to come: a transport started ahead of
// its request never idles towards it.
TEST_F(AgentProxyTest, DockerFramesAreReassembledAndHalfClosed) {
  StandInSocket agent(agent_path_);
  GuestProgram program = proxy({"docker"});
  // With no input yet, no connection arrives within a second.
  EXPECT_LT(agent.accept(1), 0);

  std::string request = "GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n";
  std::string framed = frame(request) + frame("");
  // Two header bytes are already enough to make the proxy connect.
  program.write(framed.substr(0, 2));
  Connection connection(agent.accept());
  ASSERT_GE(connection.fd, 0);
  // Bytes 2 to 11 finish the first header and start its payload, so frames must be put back
  // together across writes.
  program.write(framed.substr(2, 10));
  program.write(framed.substr(12));
  // Everything up to the half-close, then end of stream: the payload arrives unframed.
  EXPECT_EQ(read_to_end(connection.fd), request);

  std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nOK";
  write_all(connection.fd, response);
  ::close(std::exchange(connection.fd, -1));
  EXPECT_EQ(program.read_to_end(), response);
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(AgentProxyTest, DockerRefusesInvalidFrames) {
  StandInSocket agent(agent_path_);
  // Only the four header bytes are sent, announcing 65,537 bytes, so the refusal has to come from
  // the header alone.
  const std::string oversized = std::string("\x00\x01\x00\x01", 4);  // 65,537 bytes announced
  // The first input sends data after the empty half-close frame.
  for (std::string input : {frame("a") + frame("") + frame("b"), oversized}) {
    GuestProgram program = proxy({"docker"});
    program.write(input);
    // The connection is accepted and kept open so the proxy is not held up in connect.
    Connection connection(agent.accept());
    // Standard input stays open: the refusal must not wait for more bytes.
    EXPECT_EQ(program.read_to_end(), unavailable_response("invalid Docker transport frame"));
    EXPECT_EQ(program.wait(), 0);
  }
}

TEST_F(AgentProxyTest, DockerEndsWhenTheTransportCloses) {
  StandInSocket agent(agent_path_);
  GuestProgram program = proxy({"docker"});
  program.write(frame("partial request"));
  Connection connection(agent.accept());
  program.close_stdin();
  // Closing stdin mid-frame ends the program with status 0, and the agent then receives the
  // complete frame's payload followed by end of stream.
  EXPECT_EQ(program.wait(), 0);
  EXPECT_EQ(read_to_end(connection.fd), "partial request");
}

TEST_F(AgentProxyTest, DockerWithoutAgentAnswers503) {
  GuestProgram program = proxy({"docker"});
  program.write(frame("GET /_ping HTTP/1.1\r\n\r\n"));
  std::string output = program.read_to_end();
  EXPECT_THAT(output, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ(output, unavailable_response("[Errno 2] No such file or directory"));
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(AgentProxyTest, BuildkitCopiesBothWays) {
  StandInSocket buildkit(buildkit_path_);
  GuestProgram program = proxy({"buildkit"});
  // Buildkit mode connects at once, before any input, so accept comes before the first write.
  Connection connection(buildkit.accept());
  ASSERT_GE(connection.fd, 0);
  // Buildkit bytes pass through unframed.
  program.write("PRI * HTTP/2.0");
  program.close_stdin();
  EXPECT_EQ(read_to_end(connection.fd), "PRI * HTTP/2.0");
  // The other direction stays open after the host's half-close.
  write_all(connection.fd, "settings");
  ::close(std::exchange(connection.fd, -1));
  EXPECT_EQ(program.read_to_end(), "settings");
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(AgentProxyTest, BuildkitWithoutDaemonSaysNothing) {
  GuestProgram program = proxy({"buildkit"});
  // Without a socket at the buildkit path, the program ends quietly with status 0.
  EXPECT_EQ(program.read_to_end(), "");
  EXPECT_EQ(program.wait(), 0);
}

TEST_F(AgentProxyTest, OtherArgumentsAreRefused) {
  // Each argument list other than one known mode gets the same 503 response and status 0;
  // args.size() tells the cases apart in a failure message.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"ssh"}, {"rpc", "docker"}}) {
    GuestProgram program = proxy(args);
    EXPECT_EQ(program.read_to_end(), unavailable_response("expected rpc or docker transport"))
        << args.size();
    EXPECT_EQ(program.wait(), 0);
  }
}

}  // namespace
}  // namespace tarnel::test
