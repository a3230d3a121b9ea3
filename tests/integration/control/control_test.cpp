/*
 * Integration tests of the daemon's control socket server and Runtime, run against one
 * GuestFixture whose agent socket is served by a StandInAgent that answers through `script`. Suite
 * setup starts the guest and agent once for every test. Each test gets its own AsyncRunner,
 * Metrics watch, Runtime pointed at the guest's address, and a freshly bound control::Server.
 * Tests send newline-framed JSON requests through Connection, then compare reply lines with what
 * the agent recorded (methods, requests, hangups). Some tests also look at host state: ssh
 * children in /proc, loopback ports and the known_hosts file.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/vm_root.hpp"
#include "common/deadline.hpp"
#include "daemon/control/server.hpp"
#include "daemon/runtime/runtime.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/guest_fixture.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/stand_in_agent.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon {
namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using nlohmann::json;
using test::AgentReply;
using test::StandInAgent;

// What the stand-in agent answers, by method.
AgentReply script(const json& request) {
  // A request without a method gets an empty string, which matches no branch and falls through to
  // the echo at the end.
  const auto method = request.value("method", "");
  // `follow` is read only when params exist, so a logs call without params takes the finite branch
  // below.
  const auto follow = request.contains("params") && request["params"].value("follow", false);
  // No lines and the flag set: the tests rely on these calls never finishing, so stats hits the
  // time limit, a following log outlives its deadline and wait keeps its permit.
  if (method == "container.stats" || (method == "container.logs" && follow)) return {{}, true};
  // A finite log: two stdout events and then a result, which the first test expects in exactly
  // this order.
  if (method == "container.logs") {
    return {{StandInAgent::stdout_line("one"), StandInAgent::stdout_line("two"),
             StandInAgent::result_line({{"done", true}})}};
  }
  // The guest's error kind here differs from the daemon's runtime_error, so the daemon prefixes it
  // to the message, giving "not_found: no such image: busybox".
  if (method == "image.inspect")
    return {{StandInAgent::error_line("not_found", "no such image: busybox")}};
  // The guest's kind is already runtime_error, so the message reaches the client without a prefix.
  if (method == "image.tag") return {{StandInAgent::error_line("runtime_error", "no such image")}};
  // Output with no closing result or error, so the daemon reports an incomplete response after
  // passing "partial" on.
  if (method == "container.inspect") return {{StandInAgent::stdout_line("partial")}};
  if (method == "container.wait") return {{}, true};
  if (method == "container.top") {
    // An output line of exactly the requested length, newline excluded.
    const auto length = request["params"].value("line_bytes", std::size_t{0});
    // stdout_line("") is 27 bytes (asserted in the one-mebibyte test), so 27 fewer data bytes make
    // the whole line `length` bytes; for 1048576 that is 1048549 'x'.
    const auto line = StandInAgent::stdout_line(std::string(length - 27, 'x'));
    return {{line, StandInAgent::result_line(nullptr)}};
  }
  // The same id that web_container reports, so the port-conflict refusal later names c0ffee1234.
  if (method == "container.run")
    return {{StandInAgent::result_line({{"id", "c0ffee1234"}, {"state", "running"}})}};
  // Every other method gets a result naming the method back.
  return {{StandInAgent::result_line({{"method", method}})}};
}

// The agent's container list: one container "web" publishing TCP host_port to port 80 in the
// container, in the given state; the forwarding tests swap it in with set_containers.
json web_container(const std::string& state, std::uint16_t host_port) {
  return json::array(
      {{{"id", "c0ffee1234"},
        {"name", "web"},
        {"state", state},
        {"ports", {{{"protocol", "tcp"}, {"host_port", host_port}, {"container_port", 80}}}}}});
}

// What vm.metrics is expected to return; tests check vm_name "alpine" to tell a real reply from an
// error.
api::Metrics running_vm() {
  api::Metrics metrics;
  metrics.vm_name = "alpine";
  metrics.state = "running";
  return metrics;
}

// The guest and agent are shared by the suite, while runner, metrics, runtime and server are
// rebuilt for each test.
class ControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Clients and transports that go away would otherwise raise SIGPIPE on the next write and kill
    // the whole test process; ignored, the write fails with an error instead.
    std::signal(SIGPIPE, SIG_IGN);
    auto started = test::GuestFixture::start();
    // A failed start ends suite setup here, so `guest` stays null and `agent` is never made.
    ASSERT_TRUE(started) << started.error().message();
    guest = std::move(*started);
    // The agent serves the socket the guest exposes, so it is made after the guest and reset
    // before it in teardown.
    agent = std::make_unique<StandInAgent>(guest->agent_socket(), script);
  }
  static void TearDownTestSuite() {
    agent.reset();
    guest.reset();
  }

  void SetUp() override {
    // Each test binds its own server on the guest's vm_root, sharing this test's metrics watch and
    // runtime; BindingReplacesStaleSocketsOnly depends on it being the only listener.
    auto bound = control::Server::bind(runner.executor(), guest->vm_root(), metrics, runtime);
    ASSERT_TRUE(bound) << bound.error().message();
    server = std::move(*bound);
  }

  // Sends one line on a new control connection and reads every line of the reply.
  std::vector<std::string> call(const std::string& line) {
    // A new connection for every call, so replies from different requests never mix on one stream.
    Connection connection(socket_path());
    connection.send(line);
    return connection.lines();
  }

  // A blocking client with its own io_context, independent of the runner the server uses.
  struct Connection {
    asio::io_context io;
    stream_protocol::socket socket{io};
    explicit Connection(const std::filesystem::path& path) {
      socket.connect(stream_protocol::endpoint(path.string()));
    }
    void send(const std::string& text) { asio::write(socket, asio::buffer(text)); }
    // Reads one byte at a time up to a newline, end of stream or error, without the newline; end
    // of stream and an empty line both come back as "".
    std::string line() {
      std::string text;
      char c;
      boost::system::error_code error;
      while (asio::read(socket, asio::buffer(&c, 1), error) == 1 && c != '\n') text += c;
      return text;
    }
    std::vector<std::string> lines() {
      std::vector<std::string> all;
      // Collects lines until the first empty one, which in practice means until the server closes
      // the connection.
      for (auto next = line(); !next.empty(); next = line()) all.push_back(next);
      return all;
    }
  };

  // A runtime over `root` that knows the guest's address.
  std::shared_ptr<Runtime> runtime_at_guest(const std::filesystem::path& root,
                                            const std::string& vm_id, RuntimeLimits limits = {}) {
    // The result is dereferenced without a check, and the address is set before use so the
    // runtime's transport can reach the guest.
    auto made = Runtime::create(runner.executor(), root, vm_id, limits);
    made->set_address(asio::ip::make_address_v4(guest->guest_address()));
    return made;
  }

  std::filesystem::path socket_path() const { return api::control_socket_path(guest->vm_root()); }

  // Static and shared across tests, so state set on the agent (containers, counters) carries into
  // later tests unless a test resets it.
  static inline std::unique_ptr<test::GuestFixture> guest;
  static inline std::unique_ptr<StandInAgent> agent;
  test::AsyncRunner runner;
  // Declared after `runner` so runner.executor() exists when `runtime` is built; `server` comes
  // last, so it is destroyed before the runtime and runner it uses.
  Watch<api::Metrics> metrics{running_vm()};
  std::shared_ptr<Runtime> runtime = runtime_at_guest(guest->vm_root(), "test-vm");
  std::unique_ptr<control::Server> server;
};

// Wraps a call in the version-1 envelope with a trailing newline, the framing the server reads;
// params default to an empty object.
std::string request(const std::string& method, json params = json::object()) {
  return json{{"version", 1}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
}

TEST_F(ControlTest, GuestEventsReachTheClientInOrder) {
  EXPECT_EQ(call(request("container.logs", {{"id", "web"}})),
            (std::vector<std::string>{R"({"type":"stdout","data":"one"})",
                                      R"({"type":"stdout","data":"two"})",
                                      R"({"type":"result","data":{"done":true}})"}));
  // The agent's not_found arrives as code runtime_error with the guest's kind folded into the
  // message.
  EXPECT_EQ(
      call(request("image.inspect", {{"reference", "busybox"}})),
      (std::vector<std::string>{
          R"({"type":"error","code":"runtime_error","message":"not_found: no such image: busybox"})"}));
  // The guest's own kind is the one the daemon reports: said once, not twice.
  EXPECT_EQ(call(request("image.tag", {{"source", "busybox"}})),
            (std::vector<std::string>{
                R"({"type":"error","code":"runtime_error","message":"no such image"})"}));
  // Output sent before the failure still reaches the client, and the error follows it; nothing
  // comes after ". " because this failure carries no diagnostics.
  EXPECT_EQ(
      call(request("container.inspect", {{"id", "web"}})),
      (std::vector<std::string>{
          R"({"type":"stdout","data":"partial"})",
          R"({"type":"error","code":"runtime_error","message":"Guest transport ended: incomplete response. "})"}));
}

TEST_F(ControlTest, TransportFailureCarriesDiagnostics) {
  // A root whose .ssh is empty holds no credentials for the guest, so the transport is refused.
  test::TempDir stranger;
  std::filesystem::create_directories(stranger / ".ssh");
  auto unknown = runtime_at_guest(stranger.path(), "test-vm");
  const auto outcome = runner.run(unknown->list_containers());
  ASSERT_FALSE(outcome);
  // The message keeps the transport prefix and then appends what ssh printed, here its "Permission
  // denied".
  EXPECT_TRUE(outcome.error().message().starts_with("Guest transport ended: incomplete response. "))
      << outcome.error().message();
  EXPECT_NE(outcome.error().message().find("Permission denied"), std::string::npos)
      << outcome.error().message();
}

// The guest's host key is pinned under an alias tied to the VM id: a changed key is refused,
// a VM re-created under a new id is accepted and recorded on first contact.
TEST_F(ControlTest, HostKeysArePinnedToTheVmId) {
  const auto known_hosts = guest->vm_root() / ".ssh" / "known_hosts";
  test::TempDir keys;
  ASSERT_TRUE(test::run_checked(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys / "other").string()}));
  std::string other_key;
  std::getline(std::ifstream(keys / "other.pub"), other_key);
  // Pins a freshly generated key, which cannot be the guest's, under the alias for VM id
  // "changed-vm".
  std::ofstream(known_hosts, std::ios::app) << "tarnel-changed-vm " << other_key << "\n";

  // Same root and credentials as the guest; only the VM id, and therefore the alias looked up,
  // differs.
  auto changed = runtime_at_guest(guest->vm_root(), "changed-vm");
  const auto refused = runner.run(changed->list_containers());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Guest transport ended: "))
      << refused.error().message();
  EXPECT_NE(refused.error().message().find("Host key verification failed"), std::string::npos)
      << refused.error().message();

  // No entry exists for "recreated-vm", so the first contact is accepted and its key recorded.
  auto recreated = runtime_at_guest(guest->vm_root(), "recreated-vm");
  const auto accepted = runner.run(recreated->list_containers());
  EXPECT_TRUE(accepted) << accepted.error().message();
  std::stringstream recorded;
  recorded << std::ifstream(known_hosts).rdbuf();
  EXPECT_NE(recorded.str().find("tarnel-recreated-vm "), std::string::npos) << recorded.str();
}

TEST_F(ControlTest, GuestEventLinesAreLimitedToOneMebibyte) {
  ASSERT_EQ(StandInAgent::stdout_line("").size(), 27u);  // the line around the data
  // A line of exactly one mebibyte is accepted: the stdout event is passed on at that same size,
  // followed by the result.
  const auto accepted = call(request("container.top", {{"line_bytes", 1048576}}));
  ASSERT_EQ(accepted.size(), 2u);
  EXPECT_EQ(accepted[0].size(), 1048576u);
  EXPECT_EQ(accepted[1], R"({"type":"result","data":null})");
  // One byte more ends the transport, and the client gets only the error, with no partial stdout
  // event.
  EXPECT_EQ(
      call(request("container.top", {{"line_bytes", 1048577}})),
      (std::vector<std::string>{
          R"({"type":"error","code":"runtime_error","message":"Guest transport ended: frame exceeds limit. "})"}));
}

// Counts processes whose parent is this test process and whose /proc stat names them "(ssh)";
// /proc entries with no stat file fail to parse and are skipped.
std::size_t ssh_children() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, name, state;
    pid_t parent = 0;
    if (stat >> pid >> name >> state >> parent && parent == ::getpid() && name == "(ssh)") ++count;
  }
  return count;
}

// Killed transports are reaped in the background: give them up to five seconds.
bool ssh_children_end() {
  // 100 polls 50 ms apart give the five seconds.
  for (int i = 0; i < 100 && ssh_children() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return ssh_children() == 0;
}

TEST_F(ControlTest, ClientsThatLeaveEndTheirCallsAndExcessCallsAreRefused) {
  const auto hung_up = agent->hangups();
  const auto methods = agent->methods();
  // Earlier tests on the shared agent may already have sent container.wait, so the expected total
  // is counted from this baseline.
  const auto waits = std::count(methods.begin(), methods.end(), "container.wait");
  std::vector<std::unique_ptr<Connection>> waiting;
  // Eight connections kept open, each waiting on a call the agent never answers.
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<Connection>(socket_path()));
    waiting.back()->send(request("container.wait", {{"id", "web" + std::to_string(i)}}));
  }
  // All eight reached the guest, so each holds its permit.
  ASSERT_TRUE(agent->wait_for_requests("container.wait", waits + 8, std::chrono::seconds(20)));
  // A ninth container call while eight are active is refused with code busy.
  EXPECT_EQ(
      call(request("container.wait", {{"id", "late"}})),
      (std::vector<std::string>{
          R"({"type":"error","code":"busy","message":"Too many active container requests"})"}));
  // vm.metrics is still answered while every container permit is held, so it does not count toward
  // that limit.
  const auto metrics_reply = call(R"({"version":1,"method":"vm.metrics"})"
                                  "\n");
  ASSERT_EQ(metrics_reply.size(), 1u);
  EXPECT_EQ(json::parse(metrics_reply[0]).at("vm_name"), "alpine");

  // Closing the eight clients must end their guest calls: the agent sees eight hangups and the ssh
  // processes behind them exit.
  waiting.clear();
  EXPECT_TRUE(agent->wait_for_hangups(hung_up + 8, std::chrono::seconds(20)));
  EXPECT_TRUE(ssh_children_end());

  // A byte that came in the same write as the request line counts as leaving too: the call is
  // abandoned and nothing is written.
  EXPECT_TRUE(call(request("container.wait", {{"id", "eager"}}) + "x").empty());
  EXPECT_TRUE(ssh_children_end());
}

// True only when the greeting from the guest server arrives, so it shows data crossing the
// forwarder, not just a listening port.
bool reaches(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  if (error) return false;
  std::string greeting(5, '\0');
  asio::read(socket, asio::buffer(greeting), error);
  return !error && greeting == "guest";
}

TEST_F(ControlTest, PublishedPortsFollowContainerOperations) {
  // The same port number serves as the host-side published port and the guest-side listener.
  const std::uint16_t port = test::free_loopback_port();
  auto listening = guest->listen_in_guest(port);
  ASSERT_TRUE(listening) << listening.error().message();
  asio::io_context guest_io;
  // The acceptor adopts the listening descriptor made inside the guest.
  asio::ip::tcp::acceptor acceptor(guest_io, asio::ip::tcp::v4(), *listening);
  // Greets each connection with "guest" until accept fails, which the shutdown at the end brings
  // about.
  std::thread guest_server([&] {
    for (;;) {
      boost::system::error_code error;
      auto socket = acceptor.accept(error);
      if (error) return;
      asio::write(socket, asio::buffer("guest", 5), error);
    }
  });

  // Set before the run so the daemon's view of containers already shows web publishing `port` when
  // it sets up forwarding.
  agent->set_containers(web_container("running", port));
  const auto run =
      call(request("container.run", {{"name", "web"},
                                     {"image", "nginx"},
                                     {"ports", {{{"host_port", port}, {"container_port", 80}}}}}));
  ASSERT_EQ(run.size(), 1u);
  EXPECT_EQ(json::parse(run[0]).at("type"), "result") << run[0];
  // The port already carries traffic once the run's result is in, so forwarding is set up before
  // the result is returned.
  EXPECT_TRUE(reaches(port));

  const auto asked = agent->requests().size();
  // A second container asking for the same host port is refused by the daemon, naming the
  // container that holds it.
  EXPECT_EQ(call(request("container.run", {{"name", "other"}, {"ports", {{{"host_port", port}}}}})),
            (std::vector<std::string>{
                R"({"type":"error","code":"runtime_error","message":"127.0.0.1:)" +
                std::to_string(port) + R"( is already published by container c0ffee1234"})"}));
  EXPECT_EQ(agent->requests().size(), asked) << "the guest was not asked";

  // The agent now reports web as exited, so after the stop the daemon sees no published port.
  agent->set_containers(web_container("exited", port));
  const auto stop = call(request("container.stop", {{"id", "web"}}));
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_FALSE(reaches(port)) << "the forwarder is gone before the result arrives";

  // Wakes the blocking accept; closing alone would not.
  ::shutdown(*listening, SHUT_RDWR);
  guest_server.join();
}

// Only checks that a TCP connect succeeds; unlike reaches, no data is needed.
bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code error;
  socket.connect({asio::ip::address_v4::loopback(), port}, error);
  return !error;
}

// Polls an outside state that has no event to wait for, for at most ten seconds.
template <class Condition>
bool eventually(Condition condition) {
  // 200 polls 50 ms apart give the ten seconds.
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST_F(ControlTest, MonitorKeepsForwardingInStepAndRuntimeInfoReportsIt) {
  const std::uint16_t port = test::free_loopback_port();
  agent->set_containers(web_container("running", port));
  const auto methods = agent->methods();
  const auto lists = std::count(methods.begin(), methods.end(), "container.list");
  // The monitor is kept in a local for the rest of the test.
  auto monitor = runtime->monitor();
  // Passes run one after another: the second query comes once the first pass has forwarded.
  ASSERT_TRUE(agent->wait_for_requests("container.list", lists + 2, std::chrono::seconds(20)));
  EXPECT_TRUE(accepts(port));

  const auto info = call(request("runtime.info"));
  ASSERT_EQ(info.size(), 1u);
  const auto data = json::parse(info[0]).at("data");
  // runtime.info reports the Docker socket under vm_root and a null forwarding_error while
  // forwarding works.
  EXPECT_EQ(data.at("docker_socket"), (guest->vm_root() / "docker.sock").string());
  EXPECT_TRUE(data.at("forwarding_error").is_null());

  // With no guest address the monitor stops forwarding, and the port stops accepting.
  runtime->set_address(std::nullopt);
  EXPECT_TRUE(eventually([&] { return !accepts(port); }))
      << "without a guest address nothing is forwarded";
  // Empties the shared agent's list so later tests do not inherit a running web container.
  agent->set_containers(json::array());
}

TEST_F(ControlTest, OnlyCallsMeantToRunWithoutEndEscapeTheTimeLimit) {
  const auto hung_up = agent->hangups();
  // A runtime with a one-second limit on guest operations, over the same guest and VM id.
  auto limited = runtime_at_guest(guest->vm_root(), "test-vm",
                                  RuntimeLimits{.guest_operation = std::chrono::seconds(1)});
  // Stats never answers, so after one second the call fails with the timeout message.
  const auto stats = runner.run(
      limited->request(api::Request{.method = "container.stats", .params = json::object()}));
  ASSERT_FALSE(stats);
  EXPECT_EQ(stats.error().message(), "Guest operation timed out; inspect state before retrying");

  // A following log is exempt from that limit: three seconds later, well past one, it is still
  // running when with_deadline gives up on it.
  const auto following = runner.run(common::with_deadline(
      limited->request(api::Request{.method = "container.logs", .params = json{{"follow", true}}}),
      std::chrono::seconds(3)));
  EXPECT_FALSE(following) << "still streaming when the test gave up on it";
  // Both transports were ended: the one that ran out of time and the one given up on.
  EXPECT_TRUE(agent->wait_for_hangups(hung_up + 2, std::chrono::seconds(10)));
}

TEST_F(ControlTest, RequestFramingAndRefusals) {
  const std::string unsupported = R"({"error":"unsupported request"})";
  // A wrong version and a missing method both get the bare unsupported-request object, not the
  // typed error event.
  EXPECT_EQ(call(R"({"version":2,"method":"vm.metrics"})"
                 "\n"),
            std::vector<std::string>{unsupported});
  EXPECT_EQ(call(R"({"version":1})"
                 "\n"),
            std::vector<std::string>{unsupported});

  // share.list needs no guest, so the size limit is all that decides.
  const std::string head = R"({"version":1,"method":"share.list","params":{"pad":")";
  const std::string tail = R"("}})";
  // Builds a request of exactly `size` bytes before the newline by padding the pad string; the x
  // count is size minus the head and the 3-byte tail.
  const auto padded = [&](std::size_t size) {
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
  };
  const auto fitting = call(padded(131072) + "\n");
  ASSERT_EQ(fitting.size(), 1u);
  EXPECT_EQ(json::parse(fitting[0]).at("type"), "result");
  // One byte over 131072 gets no reply at all: the connection is closed with nothing written.
  EXPECT_TRUE(call(padded(131073) + "\n").empty());

  // A client that never sends its request is let go without an answer; how long it is given
  // is measured in bench/control.
  Connection silent(socket_path());
  // line() comes back empty once the server drops the silent connection.
  EXPECT_EQ(silent.line(), "");
}

TEST_F(ControlTest, BindingReplacesStaleSocketsOnly) {
  // Destroying the server removes its socket file.
  server.reset();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));

  {
    // A socket file whose listener is gone, as a crashed daemon leaves it.
    asio::io_context io;
    // Binding creates the socket file; leaving the scope closes the listener but leaves the file
    // behind.
    stream_protocol::acceptor stale(io, stream_protocol::endpoint(socket_path().string()));
  }
  ASSERT_TRUE(std::filesystem::exists(socket_path()));
  // Binding over a socket file with no listener replaces it, and the new server answers.
  auto replaced = control::Server::bind(runner.executor(), guest->vm_root(), metrics, runtime);
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(call(R"({"version":1,"method":"vm.metrics"})"
                 "\n")
                .size(),
            1u);
  // Resets the server inside the result, freeing the path for the next case.
  replaced->reset();

  // A regular file at the socket path must be left alone, so bind fails.
  std::ofstream(socket_path()) << "not a socket";
  auto refused = control::Server::bind(runner.executor(), guest->vm_root(), metrics, runtime);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "refusing to replace a non-socket at tarneld.sock");
  // Removed so the next test's SetUp can bind the path again.
  std::filesystem::remove(socket_path());
}

}  // namespace
}  // namespace tarnel::daemon
