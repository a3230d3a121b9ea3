// The Docker and builder sockets through the whole chain: a real sshd in a network namespace,
// doas and the guest transport program, with stand-ins for the guest agent and BuildKit.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "daemon/relay/builder_socket.hpp"
#include "daemon/relay/docker_socket.hpp"
#include "daemon/relay/error_reply.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/echo_server.hpp"
#include "tests/support/guest_fixture.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/stand_in_docker_api.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon::relay {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::size_t gib = std::size_t{1} << 30;
constexpr auto farewell = "-- end of stream --";

struct Client {
  asio::io_context io;
  stream_protocol::socket socket{io};
  // Read past the end of a head.
  std::string pending;
  explicit Client(const std::filesystem::path& path) {
    socket.connect(stream_protocol::endpoint(path.string()));
  }
  void send(const std::string& bytes) { asio::write(socket, asio::buffer(bytes)); }
  void end_sending() { socket.shutdown(stream_protocol::socket::shutdown_send); }
  std::string receive_all() {
    std::string bytes = std::exchange(pending, {});
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(bytes), error);
    return bytes;
  }
  std::string receive_head() {
    const auto n = asio::read_until(socket, asio::dynamic_buffer(pending), "\r\n\r\n");
    auto head = pending.substr(0, n);
    pending.erase(0, n);
    return head;
  }
  std::string receive_exactly(std::size_t n) {
    std::string bytes = std::exchange(pending, {});
    if (bytes.size() < n) {
      const auto have = bytes.size();
      bytes.resize(n);
      asio::read(socket, asio::buffer(bytes.data() + have, n - have));
    }
    pending = bytes.substr(n);
    bytes.resize(n);
    return bytes;
  }
  // Whatever comes next, as much as fits; nothing at the end of the stream.
  std::size_t receive_some(std::vector<char>& buffer) {
    if (!pending.empty()) {
      const auto n = std::min(pending.size(), buffer.size());
      std::copy_n(pending.begin(), n, buffer.begin());
      pending.erase(0, n);
      return n;
    }
    boost::system::error_code error;
    return socket.read_some(asio::buffer(buffer), error);
  }
};

// A process's command line; empty when the process ended meanwhile, as reading /proc then
// fails (and a stream would throw).
std::string command_line_of(const std::filesystem::path& process) {
  std::string text;
  const int fd = ::open((process / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char block[4096];
  for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) {
    text.append(block, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

// The processes whose command lines name this suite's key, with those command lines.
std::vector<std::pair<pid_t, std::string>> key_users(const std::filesystem::path& vm_root) {
  const auto identity = (vm_root / ".ssh" / "id_ed25519").string();
  std::vector<std::pair<pid_t, std::string>> users;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string text = command_line_of(entry.path());
    if (text.contains(identity))
      users.emplace_back(std::stoi(entry.path().filename().string()), std::move(text));
  }
  return users;
}

// SSH processes that carry calls for this suite's VM root.
std::vector<pid_t> transport_pids(const std::filesystem::path& vm_root) {
  std::vector<pid_t> pids;
  for (const auto& [pid, text] : key_users(vm_root)) {
    if (text.starts_with(std::string("/usr/bin/ssh\0", 13))) pids.push_back(pid);
  }
  return pids;
}

bool uses_shared_connection(Runtime& runtime) {
  const auto argv = runtime.ssh(TransportMode::rpc)->argv;
  return std::ranges::find(argv, "ControlMaster=no") != argv.end();
}

// The master of the shared connection: the only ssh of this suite started with -M.
std::optional<pid_t> master_pid(const std::filesystem::path& vm_root) {
  for (const auto& [pid, text] : key_users(vm_root)) {
    if (text.contains(std::string("\0-M\0", 4))) return pid;
  }
  return std::nullopt;
}

std::size_t transports_running(const std::filesystem::path& vm_root) {
  return transport_pids(vm_root).size();
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

long peak_memory_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

json container(const std::string& id, const std::string& name, const std::string& state,
               std::uint16_t host_port) {
  return {{"id", id},
          {"name", name},
          {"state", state},
          {"ports", {{{"protocol", "tcp"}, {"host_port", host_port}, {"container_port", 80}}}}};
}

class RelayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::signal(SIGPIPE, SIG_IGN);
    // A task that fails says why.
    common::log::install();
    auto started = test::GuestFixture::start();
    ASSERT_TRUE(started) << started.error().message();
    guest = std::move(*started);
    api = std::make_unique<test::StandInDockerApi>(guest->agent_socket());
    buildkit = std::make_unique<test::EchoServer>(guest->buildkit_socket(), farewell);
  }
  static void TearDownTestSuite() {
    buildkit.reset();
    api.reset();
    guest.reset();
  }

  void SetUp() override {
    runtime->set_address(asio::ip::make_address_v4(guest->guest_address()));
    auto docker_bound = DockerSocket::bind(runner.executor(), guest->vm_root(), runtime);
    ASSERT_TRUE(docker_bound) << docker_bound.error().message();
    docker.emplace(std::move(*docker_bound));
    auto builder_bound = BuilderSocket::bind(runner.executor(), guest->vm_root(), runtime);
    ASSERT_TRUE(builder_bound) << builder_bound.error().message();
    builder.emplace(std::move(*builder_bound));
  }

  void TearDown() override {
    docker.reset();
    builder.reset();
    // Every transport ends with its connection.
    EXPECT_TRUE(wait_until([] { return transports_running(guest->vm_root()) == 0; }, 5s));
  }

  common::Result<common::CompletedProcess> docker_cli(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {"env", "DOCKER_CONFIG=" + cli_config.path().string(), "docker",
                                     "-H", "unix://" + docker->path().string()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return test::run_command(argv);
  }

  static inline std::unique_ptr<test::GuestFixture> guest;
  static inline std::unique_ptr<test::StandInDockerApi> api;
  static inline std::unique_ptr<test::EchoServer> buildkit;
  test::AsyncRunner runner;
  test::TempDir cli_config;
  std::shared_ptr<Runtime> runtime =
      Runtime::create(runner.executor(), guest->vm_root(), "test-vm");
  std::optional<DockerSocket> docker;
  std::optional<BuilderSocket> builder;
};

TEST_F(RelayTest, DockerCliIsAnsweredThroughTheWholeChain) {
  api->set_containers(json::array({container("c0ffee1234", "web", "running", free_port())}));
  const auto version = docker_cli({"version", "--format", "{{.Server.Version}}"});
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_EQ(version->status, 0) << version->stderr_text;
  EXPECT_EQ(version->stdout_text, "28.2.2\n");

  const auto listed = docker_cli({"ps", "--format", "{{.ID}} {{.Names}}"});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(listed->status, 0) << listed->stderr_text;
  EXPECT_EQ(listed->stdout_text, "c0ffee1234 web\n");
}

// A start whose host port cannot be had is refused by the host with Docker's status, before the
// guest hears of it; once the port is free, the guest starts the container under its full id
// and the port is published at once.
TEST_F(RelayTest, StartsClaimTheirPortsFirst) {
  const auto port = free_port();
  const auto other_port = free_port();
  api->set_containers(json::array({container("c0ffee1234", "web", "exited", port),
                                   container("b0b5678", "busy", "running", other_port),
                                   container("dead", "clash", "exited", other_port)}));
  {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), port});
    const auto refused = docker_cli({"start", "web"});
    ASSERT_TRUE(refused) << refused.error().message();
    EXPECT_NE(refused->status, 0);
    EXPECT_TRUE(refused->stderr_text.contains("cannot publish 127.0.0.1:" + std::to_string(port) +
                                              ": Address already in use"))
        << refused->stderr_text;
  }
  const auto clash = docker_cli({"start", "clash"});
  ASSERT_TRUE(clash) << clash.error().message();
  EXPECT_NE(clash->status, 0);
  EXPECT_TRUE(clash->stderr_text.contains("127.0.0.1:" + std::to_string(other_port) +
                                          " is already published by container b0b5678"))
      << clash->stderr_text;
  for (const char* action : {"start", "restart"}) {
    Client client(docker->path());
    client.send("POST /v1.43/containers/nosuch/" + std::string(action) +
                " HTTP/1.1\r\nHost: docker\r\n\r\n");
    EXPECT_EQ(client.receive_all(),
              error_reply("404 Not Found", "Container not found or ambiguous"))
        << action;
  }
  for (const auto& head : api->heads()) EXPECT_FALSE(head.contains("/start")) << head;

  const auto started = docker_cli({"start", "web"});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(started->status, 0) << started->stderr_text;
  EXPECT_TRUE(api->wait_for_head("POST /containers/c0ffee1234/start HTTP/1.1\r\n", 5s));
  asio::io_context io;
  asio::ip::tcp::socket published(io);
  boost::system::error_code error;
  published.connect({asio::ip::address_v4::loopback(), port}, error);
  EXPECT_FALSE(error) << error.message();
}

// attach-like: after 101 the connection carries raw bytes both ways; the client's end of
// sending reaches the guest, whose end closes the connection.
TEST_F(RelayTest, UpgradedConnectionsRelayRawBytesBothWays) {
  Client client(docker->path());
  client.send(
      "POST /v1.43/echo HTTP/1.1\r\nHost: docker\r\nUpgrade: tcp\r\nConnection: Upgrade\r\n\r\n");
  EXPECT_EQ(client.receive_head(),
            "HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\n");
  EXPECT_TRUE(api->wait_for_head("Connection: close, Upgrade\r\n\r\n", 1s));
  for (const auto& message :
       {std::string("ping"), std::string(200000, '\0'), std::string("pong")}) {
    client.send(message);
    EXPECT_EQ(client.receive_exactly(message.size()), message);
  }
  client.end_sending();
  EXPECT_EQ(client.receive_all(), "");
}

TEST_F(RelayTest, ResponsesStreamWithBoundedMemory) {
  const auto before = peak_memory_kib();
  Client client(docker->path());
  client.send("GET /bytes?count=" + std::to_string(gib) + " HTTP/1.1\r\nHost: docker\r\n\r\n");
  const auto head = client.receive_head();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  std::vector<char> chunk(1 << 20);
  std::size_t received = 0;
  bool intact = true;
  while (auto n = client.receive_some(chunk)) {
    for (std::size_t i = 0; i < n && intact; i += 4099)
      intact = chunk[i] == test::StandInDockerApi::pattern_byte(received + i);
    received += n;
  }
  EXPECT_EQ(received, gib);
  EXPECT_TRUE(intact);
  EXPECT_LT(peak_memory_kib() - before, 64 * 1024);
}

// Interim responses pass on as they come, sixteen of them; a seventeenth ends the connection
// without a word, since the response has begun.
TEST_F(RelayTest, InterimResponsesAreRelayedUpToSixteen) {
  const std::string interim = "HTTP/1.1 100 Continue\r\n\r\n";
  std::string sixteen;
  for (int i = 0; i < 16; ++i) sixteen += interim;
  {
    Client client(docker->path());
    client.send("GET /interim?count=16 HTTP/1.1\r\n\r\n");
    const auto reply = client.receive_all();
    EXPECT_TRUE(reply.starts_with(sixteen + "HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
  }
  Client client(docker->path());
  client.send("GET /interim?count=17 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive_all(), sixteen);
}

// A client that ends its sending after a body still gets the whole response, and the guest
// sees the end right after the body, across many transport frames.
TEST_F(RelayTest, HalfClosedUploadsAreAnswered) {
  const std::string body(8 << 20, 'u');
  Client client(docker->path());
  std::thread upload([&] {
    client.send("POST /sink HTTP/1.1\r\nHost: docker\r\n\r\n" + body);
    client.end_sending();
  });
  const auto reply = client.receive_all();
  upload.join();
  EXPECT_TRUE(reply.ends_with(R"({"received":8388608})")) << reply;
}

// With no SSH server at the guest's address, a Docker client hears why, as tarnel's user does. A
// transport started for the old address may still serve the first attempts.
TEST_F(RelayTest, DockerClientsHearWhyTheGuestCannotBeReached) {
  runtime->set_address(asio::ip::make_address_v4("127.0.0.2"));
  const std::string reason = "ssh: connect to host 127.0.0.2 port 22: Connection refused";
  std::string reply;
  for (int attempt = 0; attempt < 3 && reply.find(reason) == std::string::npos; ++attempt) {
    Client client(docker->path());
    client.send("GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n");
    reply = client.receive_all();
  }
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << reply;
  EXPECT_NE(reply.find("Docker connection closed before complete HTTP headers: "),
            std::string::npos)
      << reply;
  EXPECT_NE(reply.find(reason), std::string::npos) << reply;
}

// The host answers in its own name only while the client has seen nothing of a response.
TEST_F(RelayTest, GuestFailuresAreAnsweredLocallyOnlyBeforeTheResponse) {
  {
    Client client(docker->path());
    client.send("GET /die HTTP/1.1\r\n\r\n");
    EXPECT_EQ(client.receive_all(), error_reply("503 Service Unavailable",
                                                "Docker connection closed before complete HTTP "
                                                "headers"));
  }
  Client client(docker->path());
  client.send("GET /die-midway HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive_all(), test::StandInDockerApi::midway_response());
}

TEST_F(RelayTest, ClientThatLeavesEndsItsTransportAtOnce) {
  const auto finished_before = api->finished();
  {
    Client client(docker->path());
    client.send("GET /hold HTTP/1.1\r\n\r\n");
    client.receive_head();
    EXPECT_EQ(client.receive_exactly(10), "5\r\nhello\r\n");
    EXPECT_EQ(transports_running(guest->vm_root()), 1u);
  }
  EXPECT_TRUE(wait_until([&] { return transports_running(guest->vm_root()) == 0; }, 5s));
  EXPECT_TRUE(api->wait_for_finished(finished_before + 1, 5s));
}

// On a shared connection, connections take transports started for them while the ones before
// ran; those that have ended meanwhile are not handed out, and the connections are served by
// new ones. Without sharing no spare is kept: each would be a login of its own.
TEST_F(RelayTest, ConnectionsTakeSpareTransportsOnlyWhileTheyCanServe) {
  const auto version = [&] {
    const auto done = docker_cli({"version", "--format", "{{.Server.Version}}"});
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(done->stdout_text, "28.2.2\n") << done->stderr_text;
  };
  version();
  EXPECT_TRUE(wait_until([&] { return transports_running(guest->vm_root()) == 0; }, 5s));

  auto sharing = runtime->share_connection();
  ASSERT_TRUE(wait_until([&] { return uses_shared_connection(*runtime); }, 20s));
  const auto master = master_pid(guest->vm_root());
  ASSERT_TRUE(master);
  const auto spares_of = [&] {
    auto pids = transport_pids(guest->vm_root());
    std::erase(pids, *master);
    return pids;
  };
  version();
  ASSERT_TRUE(wait_until([&] { return spares_of().size() == 2; }, 5s));
  const auto spares = spares_of();
  for (const pid_t spare : spares) ::kill(spare, SIGKILL);
  version();
  EXPECT_TRUE(wait_until(
      [&] {
        const auto now = spares_of();
        return now.size() == 2 && std::ranges::none_of(now, [&](pid_t pid) {
                 return std::ranges::find(spares, pid) != spares.end();
               });
      },
      5s));
}

// Builder connections are opaque: bytes both ways unchanged, and a client that ends its
// sending still receives everything BuildKit sends after that.
TEST_F(RelayTest, BuilderRelaysBothWaysAndKeepsAnsweringAfterAHalfClose) {
  Client client(builder->path());
  std::string block(1 << 20, '\0');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 7 % 251);
  std::thread upload([&] {
    for (std::size_t sent = 0; sent < gib; sent += block.size()) client.send(block);
    client.end_sending();
  });
  std::vector<char> chunk(1 << 20);
  std::string tail;
  std::size_t received = 0;
  bool intact = true;
  boost::system::error_code error;
  while (auto n = client.socket.read_some(asio::buffer(chunk), error)) {
    for (std::size_t i = 0; i < n; ++i, ++received) {
      if (received < gib) {
        intact = intact && chunk[i] == block[received % block.size()];
      } else {
        tail += chunk[i];
      }
    }
  }
  upload.join();
  EXPECT_EQ(received, gib + std::string(farewell).size());
  EXPECT_TRUE(intact);
  EXPECT_EQ(tail, farewell);
}

// Calls share one logged-in connection once the daemon has one; when it dies, calls go on by
// themselves and a new one takes its place; the master ends when sharing ends.
TEST_F(RelayTest, CallsShareOneConnectionThatIsReplacedWhenItDies) {
  api->set_containers(json::array({container("c0ffee1234", "web", "running", free_port())}));
  {
    auto sharing = runtime->share_connection();
    ASSERT_TRUE(wait_until([&] { return uses_shared_connection(*runtime); }, 20s));
    const auto first = master_pid(guest->vm_root());
    ASSERT_TRUE(first);
    const auto listed = runner.run(runtime->list_containers());
    ASSERT_TRUE(listed) << listed.error().message();
    EXPECT_EQ((*listed)[0]["id"], "c0ffee1234");
    const auto version = docker_cli({"version", "--format", "{{.Server.Version}}"});
    ASSERT_TRUE(version) << version.error().message();
    EXPECT_EQ(version->stdout_text, "28.2.2\n") << version->stderr_text;

    ::kill(*first, SIGKILL);
    // Whether it still names the dead master or not, a call goes through.
    const auto after = runner.run(runtime->list_containers());
    ASSERT_TRUE(after) << after.error().message();
    EXPECT_TRUE(wait_until(
        [&] {
          const auto next = master_pid(guest->vm_root());
          return next && *next != *first && uses_shared_connection(*runtime);
        },
        30s));
  }
  // The master ends with the sharing; the docker socket's spare transport ends with the socket.
  EXPECT_TRUE(wait_until([] { return !master_pid(guest->vm_root()); }, 5s));
  EXPECT_FALSE(uses_shared_connection(*runtime));
}

}  // namespace
}  // namespace tarnel::daemon::relay
