#include <gmock/gmock.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <memory>
#include <string>

#include "common/base64.hpp"
#include "tests/integration/agent_containers/container_suite.hpp"
#include "tests/support/session_client.hpp"

namespace tarnel::test {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;

using ContainerSessions = ContainerSuite;

// What a session's process wrote and how it ended.
struct Outcome {
  std::string out;
  std::string err;
  std::optional<std::int64_t> exit_code;
  std::string error;
};

class Session {
 public:
  // Opens /tarnel/session on the agent's socket with the request `options`.
  explicit Session(const json& options) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ContainerSuite::socket().string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    client_ = std::make_unique<SessionClient>(fd);
    const std::string body = options.dump();
    client_->send(
        "POST /tarnel/session HTTP/1.1\r\nHost: tarnel\r\nConnection: Upgrade\r\n"
        "Upgrade: tarnel-session\r\nContent-Type: application/json\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_THAT(client_->head(), ::testing::StartsWith("HTTP/1.1 101 UPGRADED\r\n"));
  }

  void send(const json& frame) const { client_->send(frame.dump() + "\n"); }
  void input(std::string_view bytes) const {
    send({{"type", "stdin"}, {"data", common::encode_base64(bytes)}});
  }

  // Output frames until `wanted` has appeared on standard output (or the session ended).
  std::string output_until(const std::string& wanted) {
    while (outcome_.out.find(wanted) == std::string::npos && read_frame()) {
    }
    return outcome_.out;
  }
  // Every frame up to the last one.
  const Outcome& to_the_end() {
    while (read_frame()) {
    }
    return outcome_;
  }

 private:
  // False once the last frame was read, or nothing more comes.
  bool read_frame() {
    const auto line = client_->line();
    if (!line) {
      outcome_.error = "the session ended without a last frame";
      return false;
    }
    const json frame = json::parse(*line);
    const std::string type = frame["type"];
    if (type == "exit") {
      outcome_.exit_code = frame.value("exit_code", 0);
      return false;
    }
    if (type == "error") {
      outcome_.error = frame["message"];
      return false;
    }
    auto bytes = common::decode_base64(frame.value("data", ""));
    EXPECT_TRUE(bytes) << *line;
    (type == "stdout" ? outcome_.out : outcome_.err) += bytes.value_or("");
    return true;
  }

  std::unique_ptr<SessionClient> client_;
  Outcome outcome_;
};

json exec_request(const std::string& id, std::vector<std::string> command, bool tty, bool stdin) {
  return {{"id", id},      {"command", command}, {"env", json::array()},
          {"workdir", ""}, {"user", ""},         {"stdin", stdin},
          {"tty", tty},    {"width", 100},       {"height", 30}};
}

json attach_request(const std::string& id, bool stdin) {
  return {{"id", id},     {"attach", true}, {"stdin", stdin},
          {"tty", false}, {"width", 80},    {"height", 24}};
}

// A client attaches to a container that already runs and sees its output as it comes; the
// session ends with the container's exit status when it is stopped.
TEST_F(ContainerSessions, AttachFollowsTheRunningProcessUntilItEnds) {
  const std::string id =
      call("container.run",
           {{"image", image()},
            {"command",
             {"sh", "-c", "i=0; while true; do echo tick $i; i=$((i+1)); sleep 0.2; done"}}})["id"];
  Session attached(attach_request(id, false));
  EXPECT_THAT(attached.output_until("tick"), HasSubstr("tick"));
  call("container.stop", {{"id", id}, {"timeout", 0}});
  const Outcome& ended = attached.to_the_end();
  EXPECT_EQ(ended.error, "");
  EXPECT_EQ(ended.exit_code, 137);
  call("container.remove", {{"id", id}});
}

// `run -it` as the client does it: created, attached with input, then started; the input
// reaches the container's process and its exit status ends the session.
TEST_F(ContainerSessions, AttachedBeforeTheStartTheInputReachesTheMainProcess) {
  const std::string id = call(
      "container.create", {{"image", image()},
                           {"stdin", true},
                           {"command", {"sh", "-c", "read line; echo got $line; exit 3"}}})["id"];
  Session attached(attach_request(id, true));
  call("container.start", {{"id", id}});
  attached.input("hello\n");
  const Outcome& ended = attached.to_the_end();
  EXPECT_EQ(ended.out, "got hello\n");
  EXPECT_EQ(ended.exit_code, 3);
  EXPECT_EQ(ended.error, "");
  call("container.remove", {{"id", id}});
}

// New processes in a running container: on a terminal of the requested size that follows
// resizes, and with piped input that arrives byte for byte (NUL bytes too) and ends.
TEST_F(ContainerSessions, ExecRunsOnATerminalOrWithPipes) {
  const std::string id = call("container.run", {{"image", image()}})["id"];

  Session terminal(exec_request(
      id,
      {"sh", "-c",
       "busybox tty >/dev/null && echo on a terminal as $TERM; busybox stty size; exit 5"},
      true, false));
  const Outcome& on_terminal = terminal.to_the_end();
  EXPECT_THAT(on_terminal.out, HasSubstr("on a terminal as xterm-256color\r\n30 100\r\n"));
  EXPECT_EQ(on_terminal.exit_code, 5);

  Session resized(exec_request(id, {"sh", "-c", "read go; busybox stty size"}, true, true));
  resized.send({{"type", "resize"}, {"width", 120}, {"height", 40}});
  resized.input("go\n");
  const Outcome& after_resize = resized.to_the_end();
  EXPECT_THAT(after_resize.out, HasSubstr("40 120"));
  EXPECT_EQ(after_resize.exit_code, 0);

  std::string bytes;
  for (int i = 0; i < 40'000; ++i) bytes += static_cast<char>(i % 251);
  Session piped(exec_request(id, {"sh", "-c", "cat; echo input ended >&2"}, false, true));
  piped.input(std::string_view(bytes).substr(0, 16'384));
  piped.input(std::string_view(bytes).substr(16'384, 16'384));
  piped.input(std::string_view(bytes).substr(32'768));
  piped.send({{"type", "eof"}});
  const Outcome& through_pipes = piped.to_the_end();
  EXPECT_EQ(through_pipes.out.size(), bytes.size());
  EXPECT_TRUE(through_pipes.out == bytes);
  EXPECT_EQ(through_pipes.err, "input ended\n");
  EXPECT_EQ(through_pipes.exit_code, 0);

  Session refused(exec_request(id, {}, false, false));
  EXPECT_EQ(refused.to_the_end().error, "exec command is required");
  call("container.remove", {{"id", id}, {"force", true}});
}

}  // namespace
}  // namespace tarnel::test
