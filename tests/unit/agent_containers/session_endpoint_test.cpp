/*
 * Runs the agent's HTTP server on a Unix socket in a temporary directory and drives session
 * upgrades through it with raw socket clients. LocalTargets opens sessions for the one container
 * "box" by wrapping a LocalProcess on this machine in a SessionHub. It returns a start callback
 * that launches the process and spawns its output pump into pumps_. The fixture binds the
 * acceptor, builds the server and spawns serve on one runner thread. Its destructor shuts the
 * server down with a five-second deadline.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "common/base64.hpp"
#include "common/task_group.hpp"
#include "guest-agent/containers/sessions/session_options.hpp"
#include "guest-agent/http/server.hpp"
#include "nlohmann/json.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/session_client.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/unit/agent_containers/local_process.hpp"

namespace tarnel::agent::sessions {
namespace {

namespace asio = boost::asio;
using common::Result;
using nlohmann::json;
using test::LocalProcess;
using test::pump_owned;
using test::SessionClient;

// Containers stand-in: one container, "box", whose processes run on this machine.
class LocalTargets final : public SessionTargets {
 public:
  explicit LocalTargets(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::awaitable<Result<SessionTarget>> open(const SessionOptions& options) override {
    // Attach is refused; only new processes can be run here.
    if (options.id != "box") co_return common::fail("No such container: " + options.id);
    if (options.attach) co_return common::fail("box has no main process here");
    auto process =
        std::make_shared<LocalProcess>(executor_, options.command, session_environment(options.env),
                                       options.tty, options.width, options.height);
    auto hub = std::make_shared<SessionHub>(process, options.tty);
    // The process starts only when this callback runs, not at open. The pump goes into pumps_,
    // which keeps it running after the callback returns.
    auto start = [this, hub, process]() -> asio::awaitable<Result<void>> {
      if (auto started = process->start(); !started) co_return started;
      pumps_.spawn(executor_, "session process", pump_owned(hub, process));
      co_return Result<void>{};
    };
    co_return SessionTarget{hub, start, nullptr};
  }

 private:
  asio::any_io_executor executor_;
  common::TaskGroup pumps_;
};

// Content-Length matches the JSON body exactly, so any bytes sent after it belong to the session
// itself.
std::string upgrade_request(const json& options) {
  const std::string body = options.dump();
  return "POST /tarnel/session HTTP/1.1\r\nHost: tarnel\r\nConnection: Upgrade\r\n"
         "Upgrade: tarnel-session\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The agent's HTTP server on a real Unix socket, with sessions served by LocalTargets.
class SessionEndpoint : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the runner and the socket path exist before
  // the acceptor binds here.
  SessionEndpoint() {
    asio::local::stream_protocol::acceptor acceptor(
        runner_.executor(), asio::local::stream_protocol::endpoint(socket_path_.string()));
    server_ = std::make_unique<HttpServer>(std::move(acceptor), methods_, &targets_);
    asio::co_spawn(runner_.executor(), server_->serve(), asio::detached);
  }
  // Shuts the server down on the runner before the members are destroyed, waiting at most five
  // seconds.
  ~SessionEndpoint() override {
    runner_.run(server_->shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5)));
  }

  std::unique_ptr<SessionClient> connect() {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Copies at most one byte less than sun_path holds, leaving the zero terminator of the
    // value-initialised address.
    socket_path_.string().copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    return std::make_unique<SessionClient>(fd);
  }

  test::AsyncRunner runner_{1};
  test::TempDir dir_;
  std::filesystem::path socket_path_ = dir_ / "agent.sock";
  common::AsyncMutex lock_{runner_.executor()};
  MethodTable methods_{lock_};
  LocalTargets targets_{runner_.executor()};
  std::unique_ptr<HttpServer> server_;
};

// The shell reads the line, echoes it and exits with 4. The client therefore sees the 101 head,
// one stdout frame and the exit frame, then the end of the stream.
TEST_F(SessionEndpoint, RunsAProcessForARealClient) {
  auto client = connect();
  // Input frames may follow the request at once, in the same write.
  client->send(upgrade_request({{"command", {"sh", "-c", "read x; echo got $x; exit 4"}},
                                {"env", json::array()},
                                {"height", 24},
                                {"id", "box"},
                                {"stdin", true},
                                {"tty", false},
                                {"user", ""},
                                {"width", 80},
                                {"workdir", ""}}) +
               json{{"type", "stdin"}, {"data", common::encode_base64("hello\n")}}.dump() + "\n");
  EXPECT_EQ(client->head(),
            "HTTP/1.1 101 UPGRADED\r\nContent-Type: application/vnd.docker.raw-stream\r\n"
            "Connection: Upgrade\r\nUpgrade: tarnel-session\r\n\r\n");
  EXPECT_EQ(client->line(),
            json({{"data", common::encode_base64("got hello\n")}, {"type", "stdout"}}).dump());
  EXPECT_EQ(client->line(), "{\"exit_code\":4,\"type\":\"exit\"}");
  EXPECT_EQ(client->line(), std::nullopt);
}

// Three refusals at three stages. An unknown container is reported after the upgrade, as an error
// frame. An unknown field is refused before the upgrade with 400. A body of 131073 bytes, one past
// 128 KiB, is refused with 413 from its header alone, without any body being sent.
TEST_F(SessionEndpoint, ReportsWhyASessionCannotBeHad) {
  auto unknown = connect();
  unknown->send(upgrade_request({{"command", {"true"}}, {"id", "nope"}}));
  EXPECT_NE(unknown->head().find("HTTP/1.1 101 UPGRADED\r\n"), std::string::npos);
  EXPECT_EQ(unknown->line(), "{\"message\":\"No such container: nope\",\"type\":\"error\"}");
  EXPECT_EQ(unknown->line(), std::nullopt);

  auto unreadable = connect();
  unreadable->send(upgrade_request({{"id", "box"}, {"colour", "blue"}}));
  const std::string head = unreadable->head();
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(unreadable->rest(), "invalid session request: unknown field \"colour\"\n");

  auto oversized = connect();
  oversized->send(
      "POST /tarnel/session HTTP/1.1\r\nHost: tarnel\r\nConnection: Upgrade\r\n"
      "Upgrade: tarnel-session\r\nContent-Length: 131073\r\n\r\n");
  const std::string refused = oversized->head();
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(oversized->rest(), "Session request exceeds 128 KiB\n");
}

}  // namespace
}  // namespace tarnel::agent::sessions
