/*
 * Runs against one containerd fixture and one agent shared by the whole suite, started in
 * `SetUpTestSuite` and torn down in `TearDownTestSuite`. Tests reach the agent through the RPC
 * helpers or through raw sockets when they need to control request timing byte by byte. `Paused`
 * freezes a dependency process (the registry or containerd) with SIGSTOP, so that a method blocks
 * on a worker while the test disconnects or stops the agent. Because the agent is shared, each
 * test removes the volumes, networks and images it creates, and later tests expect empty listings.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/integration/agent/agent_client.hpp"
#include "tests/support/containerd_fixture.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/registry_fixture.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Stops a process the test started (SIGSTOP) so that it never answers, until the object goes.
// A stop signal is delivered to each thread when it next runs: on a busy machine a thread may
// still answer a request after kill() returned. Waits until every thread has stopped.
void wait_until_stopped(pid_t pid) {
  // Each thread of the process has its own directory under `/proc/<pid>/task`, and each must be
  // checked.
  const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  const auto all_stopped = [&] {
    std::error_code error;
    // The error overload keeps a vanishing task directory from throwing; a failed read of the
    // directory is reported through `error` instead.
    for (const auto& task : fs::directory_iterator(tasks, error)) {
      std::ifstream stat(task.path() / "stat");
      std::string line;
      std::getline(stat, line);
      // The state follows the command name, which is in parentheses and may hold spaces.
      const auto name_end = line.rfind(')');
      // `rfind` finds the last `)`, because the command name may itself contain `)`. For "12 (a)
      // b) T 1", the state 'T' sits two characters after that last parenthesis.
      if (name_end == std::string::npos || name_end + 2 >= line.size()) return false;
      // 'T' is stopped and 't' is tracing stop; any other state means that thread has not yet
      // acted on SIGSTOP.
      if (const char state = line[name_end + 2]; state != 'T' && state != 't') return false;
    }
    // A directory read that failed counts as not stopped, so the loop polls again.
    return !error;
  };
  while (!all_stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Ties one SIGSTOP to one SIGCONT. The constructor returns only after every thread is frozen, and
// copying is deleted, so a process is never resumed twice or left stopped.
class Paused {
 public:
  explicit Paused(pid_t pid) : pid_(pid) {
    EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
    wait_until_stopped(pid_);
  }
  Paused(const Paused&) = delete;
  Paused& operator=(const Paused&) = delete;
  ~Paused() { ::kill(pid_, SIGCONT); }

 private:
  pid_t pid_;
};

// Reads from `connection` until `text` has arrived; false when the connection ends first.
bool read_until(asio::local::stream_protocol::socket& connection, std::string& received,
                std::string_view text) {
  // `received` keeps what earlier reads brought in, so a text split across reads, or already
  // present, is still found.
  while (received.find(text) == std::string::npos) {
    char chunk[4096];
    boost::system::error_code error;
    const std::size_t read = connection.read_some(asio::buffer(chunk), error);
    // Any read error, end of stream included, ends the wait with false; the cancellation test
    // relies on this to see the agent close the connection.
    if (error) return false;
    received.append(chunk, read);
  }
  return true;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // `lstat` reports the socket itself rather than what it might point to; the mask keeps the
  // permission, setuid, setgid and sticky bits and drops the file type.
  return info.st_mode & 07777;
}

class AgentService : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the setup early; `release` moves each object into a static raw
  // pointer that lives until teardown.
  static void SetUpTestSuite() {
    auto containerd = ContainerdFixture::start();
    ASSERT_TRUE(containerd) << containerd.error().message();
    containerd_ = std::move(*containerd).release();
    auto agent = AgentProcess::start(*containerd_);
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = std::move(*agent).release();
  }

  static void TearDownTestSuite() {
    // The agent is deleted first, so it stops while containerd is still running.
    delete agent_;
    delete containerd_;
  }

  const fs::path& socket() const { return agent_->socket(); }

  static ContainerdFixture* containerd_;
  static AgentProcess* agent_;
};

ContainerdFixture* AgentService::containerd_ = nullptr;
AgentProcess* AgentService::agent_ = nullptr;

TEST_F(AgentService, RuntimeInfoCarriesContainerdsOwnVersionAndTheBuilderStatus) {
  // "containerd github.com/containerd/containerd <version> <revision>"
  auto reported = run_checked({"containerd", "--version"});
  ASSERT_TRUE(reported) << reported.error().message();
  // The output has four space-separated words, in the order given above; only the last two are
  // compared.
  std::istringstream words(*reported);
  std::string name, package, version, revision;
  words >> name >> package >> version >> revision;

  const json info = rpc_result(socket(), "runtime.info");
  EXPECT_EQ(info["ready"], true);
  EXPECT_EQ(info["namespace"], "tarnel");
  EXPECT_EQ(info["runtime"], "containerd");
  EXPECT_EQ(info["version"]["version"], version);
  EXPECT_EQ(info["version"]["revision"], revision);
  // BuildKit is not installed here.
  EXPECT_EQ(
      info["builder"],
      (json{{"ready", false},
            {"error", "BuildKit unavailable; see its log with `tarnel system builder-log`"}}));
}

TEST_F(AgentService, ABodyOfExactlyTheLimitIsServed) {
  // The line is padded to 131,072 bytes, the size the test treats as the body limit. The empty
  // volume list in the reply shows the request was parsed and served rather than refused.
  const std::string line = padded_line({{"version", 1}, {"method", "volume.list"}}, 131'072);
  const HttpReply reply = http_exchange(socket(), rpc_post(line));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "{\"type\":\"result\",\"data\":[]}\n");
}

TEST_F(AgentService, UnknownMethodsAndRefusedParametersAreErrorEvents) {
  EXPECT_EQ(rpc_error(socket(), "container.frobnicate"), "unknown method container.frobnicate");
  // A name without a dot is still answered as an unknown method rather than a malformed request.
  EXPECT_EQ(rpc_error(socket(), "nonamespace"), "unknown method nonamespace");
  // 301 is one past the accepted 0..300 range.
  EXPECT_EQ(rpc_error(socket(), "volume.inspect", {{"name", "v"}, {"timeout", 301}}),
            "timeout must be 0..300 seconds");
  EXPECT_EQ(rpc_error(socket(), "volume.inspect", {{"name", "v"}, {"colour", "red"}}),
            "invalid params: unknown field \"colour\"");
}

// Nine connections each hold a request open; the refused ninth shows the agent serves at most
// eight at once.
TEST_F(AgentService, TheNinthConcurrentRequestIsRefusedAtOnceAndSlotsComeBack) {
  // Each request sends its head and the first byte of its body, then holds its slot while the
  // agent waits for the rest.
  const std::string line = padded_line({{"version", 1}, {"method", "volume.list"}}, 64);
  const std::string request = rpc_post(line);
  // Everything but the first body byte is held back, so the agent has a request head and an
  // unfinished body on each connection.
  const std::size_t held_back = line.size() - 1;
  asio::io_context io;
  std::vector<asio::local::stream_protocol::socket> connections;
  for (int i = 0; i < 9; ++i) {
    connections.emplace_back(io).connect(socket().string());
    // Sends `request.size() - held_back` bytes: the head plus one body byte.
    asio::write(connections.back(), asio::buffer(request.data(), request.size() - held_back));
  }

  // Exactly one of the nine is answered before any body is complete: with 429.
  std::vector<pollfd> polled;
  for (auto& connection : connections) polled.push_back({connection.native_handle(), POLLIN, 0});
  // With nine descriptors polled for up to 20 seconds, exactly one readable connection means eight
  // are waiting in slots and one was answered at once.
  ASSERT_EQ(::poll(polled.data(), polled.size(), 20'000), 1);
  // The index of the only connection with events is the refused one.
  const auto refused =
      std::find_if(polled.begin(), polled.end(), [](const pollfd& p) { return p.revents != 0; }) -
      polled.begin();
  std::string answer(256, '\0');
  // A single read of up to 256 bytes is expected to hold the status line and the message.
  answer.resize(connections[refused].read_some(asio::buffer(answer)));
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 429"));
  EXPECT_THAT(answer, HasSubstr("guest runtime is busy"));

  // A GET takes no slot.
  EXPECT_EQ(http_exchange(socket(), "GET /rpc HTTP/1.1\r\nConnection: close\r\n\r\n").status, 405);

  for (std::size_t i = 0; i < connections.size(); ++i) {
    // The refused connection has no slot to complete, so it is skipped.
    if (static_cast<std::ptrdiff_t>(i) == refused) continue;
    asio::write(connections[i],
                asio::buffer(request.data() + request.size() - held_back, held_back));
    std::string reply;
    boost::system::error_code error;
    // Reads until the agent closes the connection; the end-of-stream error is expected and
    // ignored.
    asio::read(connections[i], asio::dynamic_buffer(reply), error);
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200")) << i;
    EXPECT_THAT(reply, HasSubstr("{\"type\":\"result\",\"data\":[]}")) << i;
  }
  // Every slot was given back.
  EXPECT_EQ(rpc_result(socket(), "volume.list"), json::array());
}

TEST_F(AgentService, DockerPathsOutsideTheSubsetAnswerWithTheDockerRefusal) {
  // Each expected message shows how the path is reported: the version prefix is dropped, a
  // container name becomes `{id}`, and a bare version becomes `/`.
  for (const auto& [request, message] : std::vector<std::pair<std::string, std::string>>{
           {"GET /v1.47/containers/web/export",
            "Tarnel does not support GET /containers/{id}/export"},
           {"GET /tarnel/other", "Tarnel does not support GET /tarnel/other"},
           {"GET /v1.47", "Tarnel does not support GET /"}}) {
    const HttpReply reply =
        http_exchange(socket(), request + " HTTP/1.1\r\nHost: tarnel\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.status, 501) << request;
    EXPECT_EQ(reply.content_type, "application/json");
    EXPECT_EQ(json::parse(reply.body), (json{{"message", message}})) << request;
  }
}

TEST_F(AgentService, VolumesAreCreatedInspectedListedAndRemoved) {
  // Volumes live under the agent's state root as `volumes/<name>/_data`.
  const fs::path mountpoint = agent_->root() / "volumes" / "data-1" / "_data";
  const json volume =
      rpc_result(socket(), "volume.create", {{"name", "data-1"}, {"labels", {{"team", "web"}}}});
  EXPECT_EQ(volume, (json{{"Name", "data-1"},
                          {"Mountpoint", mountpoint.string()},
                          {"Driver", "local"},
                          {"Scope", "local"},
                          {"Labels", {{"team", "web"}}}}));
  EXPECT_TRUE(fs::is_directory(mountpoint));
  EXPECT_EQ(rpc_result(socket(), "volume.inspect", {{"name", "data-1"}}), volume);
  // Creating it again leaves it as it is.
  EXPECT_EQ(rpc_result(socket(), "volume.create", {{"name", "data-1"}}), volume);
  rpc_result(socket(), "volume.create", {{"name", "data-0"}});
  // `data-0` is listed first although it was created last, so the list is ordered by name; list
  // entries use lower-case keys, unlike the Docker-style keys of create.
  EXPECT_EQ(rpc_result(socket(), "volume.list"),
            (json{{{"name", "data-0"},
                   {"mountpoint", (agent_->root() / "volumes/data-0/_data").string()},
                   {"labels", json::object()}},
                  {{"name", "data-1"},
                   {"mountpoint", mountpoint.string()},
                   {"labels", {{"team", "web"}}}}}));

  EXPECT_EQ(rpc_result(socket(), "volume.remove", {{"name", "data-1"}}), "data-1");
  // Removal deletes the volume's whole directory, not only `_data`.
  EXPECT_FALSE(fs::exists(mountpoint.parent_path()));
  EXPECT_EQ(rpc_error(socket(), "volume.inspect", {{"name", "data-1"}}), "volume data-1 not found");
  EXPECT_EQ(rpc_error(socket(), "volume.remove", {{"name", "data-1"}}), "volume data-1 not found");
  // With `force`, removing a missing volume succeeds and still returns its name.
  EXPECT_EQ(rpc_result(socket(), "volume.remove", {{"name", "data-1"}, {"force", true}}), "data-1");
  EXPECT_EQ(rpc_error(socket(), "volume.create", {{"name", "../escape"}}),
            "invalid volume name \"../escape\"");
  // Leaves the shared agent with no volumes, as later listings expect.
  rpc_result(socket(), "volume.remove", {{"name", "data-0"}});
}

TEST_F(AgentService, NetworksAllocateSubnetsAndBridgesAndRefuseWhatTheyMust) {
  const json networks = rpc_result(socket(), "network.list");
  // A fresh agent holds only the default bridge.
  ASSERT_EQ(networks.size(), 1u);
  const json& bridge = networks[0];
  EXPECT_EQ(bridge["Name"], "bridge");
  EXPECT_EQ(bridge["IPAM"],
            (json{{"Driver", "default"}, {"Config", {{{"Subnet", "10.89.0.0/24"}}}}}));

  const json created =
      rpc_result(socket(), "network.create", {{"name", "backend"}, {"labels", {{"tier", "db"}}}});
  EXPECT_EQ(created["Name"], "backend");
  EXPECT_EQ(created["Driver"], "bridge");
  EXPECT_EQ(created["Scope"], "local");
  EXPECT_EQ(created["Internal"], false);
  EXPECT_EQ(created["Attachable"], true);
  EXPECT_EQ(created["EnableIPv6"], false);
  EXPECT_EQ(created["IPAM"]["Config"], (json{{{"Subnet", "10.89.1.0/24"}}}));
  EXPECT_EQ(created["Containers"], json::object());
  EXPECT_EQ(created["Labels"], (json{{"tier", "db"}}));
  EXPECT_EQ(created["Options"], json::object());
  const json record = json::parse(file_text(agent_->root() / "networks" / "backend.json"));
  EXPECT_EQ(record["bridge"], "tnbr1");
  EXPECT_EQ(mode_of(agent_->root() / "networks"), 0700u);

  // Inspection accepts the Id as well as the name.
  EXPECT_EQ(rpc_result(socket(), "network.inspect", {{"name", created["Id"]}}), created);
  EXPECT_EQ(rpc_error(socket(), "network.create", {{"name", "backend"}}), "network already exists");
  EXPECT_EQ(rpc_error(socket(), "network.remove", {{"name", "bridge"}}),
            "default bridge cannot be removed");
  EXPECT_EQ(rpc_error(socket(), "network.inspect", {{"name", "nope"}}), "network nope not found");
  EXPECT_EQ(rpc_error(socket(), "network.prune"), "unsupported network operation");
  // After removal only the default bridge is left.
  EXPECT_EQ(rpc_result(socket(), "network.remove", {{"name", "backend"}}), "backend");
  EXPECT_EQ(rpc_result(socket(), "network.list").size(), 1u);
}

TEST_F(AgentService, ImagesArePulledWithProgressOnStandardOutput) {
  // Started in containerd's network namespace so the agent can reach it.
  auto registry = RegistryFixture::start(containerd_->netns());
  ASSERT_TRUE(registry) << registry.error().message();
  TempDir layout;
  LayoutImage image;
  image.layers = {{LayerEntry::file("hello.txt", "hello\n")}};
  image.config = {{"Labels", {{"suite", "agent"}}}};
  ASSERT_TRUE(write_oci_layout(layout.path(), image));
  ASSERT_TRUE((*registry)->push(layout.path(), "latest", "tests/hello:1"));
  const std::string reference = (*registry)->host() + "/tests/hello:1";

  const auto events = rpc_events(
      socket(), {{"version", 1}, {"method", "image.pull"}, {"params", {{"image", reference}}}});
  // Exactly three events: two progress lines on stdout, then the result; on failure the agent's
  // log is printed too.
  ASSERT_EQ(events.size(), 3u) << json(events).dump() << "\n" << file_text(agent_->log_file());
  EXPECT_EQ(events[0], (json{{"type", "stdout"}, {"data", "Pulling " + reference + "\n"}}));
  EXPECT_EQ(events[1], (json{{"type", "stdout"}, {"data", "Pulled " + reference + "\n"}}));
  EXPECT_EQ(events[2]["type"], "result");

  const json listed = rpc_result(socket(), "image.list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["reference"], reference);
  // Removed so the shared image list is empty again for later tests.
  EXPECT_EQ(rpc_result(socket(), "image.remove", {{"image", reference}}), reference);
  EXPECT_EQ(rpc_result(socket(), "image.list"), json::array());
}

// A pull from a registry that never answers, or a listing while containerd is stopped, blocks
// a worker; the client then leaves, as Ctrl+C or an abandoned daemon call does.
TEST_F(AgentService, AClientLeavingWhileAMethodBlocksOnAWorkerCancelsOnlyThatMethod) {
  auto registry = RegistryFixture::start(containerd_->netns());
  ASSERT_TRUE(registry) << registry.error().message();
  // The registry is paused in each case that pulls, so the pull of this reference blocks.
  const std::string reference = (*registry)->host() + "/tests/never:1";
  const json pull = {{"version", 1}, {"method", "image.pull"}, {"params", {{"image", reference}}}};
  const json list = {{"version", 1}, {"method", "image.list"}};
  struct Case {
    std::string name;
    pid_t stopped;
    json request;
    // What the client has read once the method waits on the worker.
    std::string running;
    bool half_close;
  };
  // Each blocked dependency (a paused registry for a pull, a paused containerd for a list) is
  // tried with both a half-close and a full disconnect.
  const std::vector<Case> cases{
      {"pull, half-close", (*registry)->pid(), pull, "Pulling " + reference, true},
      {"pull, disconnect", (*registry)->pid(), pull, "Pulling " + reference, false},
      {"list, half-close", containerd_->pid(), list, "HTTP/1.1 200", true},
      {"list, disconnect", containerd_->pid(), list, "HTTP/1.1 200", false},
  };
  for (const auto& c : cases) {
    {
      // Scoped to the inner block; leaving it resumes the process, so the blocked call can return.
      Paused paused(c.stopped);
      asio::io_context io;
      asio::local::stream_protocol::socket connection(io);
      connection.connect(socket().string());
      asio::write(connection, asio::buffer(rpc_post(c.request.dump() + "\n")));
      std::string received;
      // For a pull the progress line shows the method is running; for a list only the response
      // head has arrived.
      ASSERT_TRUE(read_until(connection, received, c.running)) << c.name << ": " << received;
      if (c.half_close) {
        // Half-close: the client sends nothing more but can still read what the agent sends.
        connection.shutdown(asio::socket_base::shutdown_send);
        // The method is cancelled and the connection ends without an answer.
        EXPECT_FALSE(read_until(connection, received, "\"result\"")) << c.name;
        EXPECT_THAT(received, Not(HasSubstr("\"result\""))) << c.name;
      }
      connection.close();
      // Other requests are served while the worker is still blocked.
      EXPECT_EQ(rpc_result(socket(), "volume.list"), json::array()) << c.name;
    }
    // The blocked call has returned now; its caller is long gone.
    EXPECT_EQ(rpc_result(socket(), "image.list"), json::array()) << c.name;
  }
  // The cancellations must not be logged with this text.
  EXPECT_THAT(file_text(agent_->log_file()), Not(HasSubstr("Operation canceled")));
}

TEST_F(AgentService, SigtermDuringAPullThatNeverEndsStopsCleanly) {
  auto registry = RegistryFixture::start(containerd_->netns());
  ASSERT_TRUE(registry) << registry.error().message();
  const std::string reference = (*registry)->host() + "/tests/never:1";
  TempDir dir;
  const fs::path socket = dir / "agent.sock";
  // A second agent with its own socket, so stopping it leaves the suite's agent serving.
  auto agent = AgentProcess::start(*containerd_, socket);
  ASSERT_TRUE(agent) << agent.error().message();
  // Declared after the agent and connection, so the registry is resumed once they are gone and
  // before the registry is destroyed.
  Paused paused((*registry)->pid());
  asio::io_context io;
  asio::local::stream_protocol::socket connection(io);
  connection.connect(socket.string());
  asio::write(connection,
              asio::buffer(rpc_post(
                  json{{"version", 1}, {"method", "image.pull"}, {"params", {{"image", reference}}}}
                      .dump() +
                  "\n")));
  std::string received;
  ASSERT_TRUE(read_until(connection, received, "Pulling " + reference)) << received;

  // The pull is given the shutdown's grace period, then cancelled.
  (*agent)->stop(std::chrono::seconds(60));
  // The socket file is removed when the agent stops.
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_THAT(file_text((*agent)->log_file()), HasSubstr("Tarnel guest agent stopped"));
}

TEST_F(AgentService, SocketIsPrivateReplacesAStaleOneAndGoesAwayOnSigterm) {
  TempDir dir;
  // `run/tarnel` does not exist yet; the agent creates it and sets its mode to 0755.
  const fs::path socket = dir / "run" / "tarnel" / "agent.sock";
  {
    auto first = AgentProcess::start(*containerd_, socket);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(mode_of(socket.parent_path()), 0755u);
    EXPECT_EQ(mode_of(socket), 0600u);
    // The state directories are private to the agent's user.
    EXPECT_EQ(mode_of((*first)->root() / "containers"), 0700u);
    EXPECT_EQ(mode_of((*first)->root() / "volumes"), 0700u);
    (*first)->stop();
    EXPECT_FALSE(fs::exists(socket));
    EXPECT_THAT(file_text((*first)->log_file()), HasSubstr("Tarnel guest agent stopped"));
  }
  // A socket left behind by a crashed agent is replaced.
  asio::io_context io;
  // Binding an acceptor leaves a socket file at the path, standing in for one left by a crashed
  // agent.
  asio::local::stream_protocol::acceptor stale(
      io, asio::local::stream_protocol::endpoint(socket.string()));
  auto second = AgentProcess::start(*containerd_, socket);
  ASSERT_TRUE(second) << second.error().message();
  // The second agent replaced the file and answers on the same path.
  EXPECT_EQ(rpc_result(socket, "volume.list"), json::array());
}

}  // namespace
}  // namespace tarnel::test
