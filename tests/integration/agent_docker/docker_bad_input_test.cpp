/*
 * Exercises the agent's Docker socket with raw HTTP requests, to check how it answers bad input
 * and how it bounds and frees its request slots. The get, post and load helpers write complete
 * HTTP/1.1 requests as strings. exchange sends one on a fresh connection and reads the reply. held
 * sends one and keeps its socket open with the answer unread, so that the request keeps its slot
 * until the socket is closed or destroyed. The tests combine these to fill, probe and release the
 * server's connection and event-stream limits.
 */
#include <gmock/gmock.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>

#include "api/limits.hpp"
#include "common/durable_file.hpp"
#include "tests/integration/agent_docker/docker_cli.hpp"
#include "tests/support/http_exchange.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using DockerBadInput = ContainerSuite;

// The target is used verbatim, so query strings are part of it. There is no body and no
// Content-Length.
std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: docker\r\n\r\n";
}

// Content-Length is taken from body.size(), so an empty body sends "Content-Length: 0". The JSON
// content type is sent even for routes such as start, which get an empty body.
std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each call has its own io_context and socket, so the connection lasts only for this one request
// and reply. connect without an error code throws on failure, which fails the test.
HttpReply exchange(const std::string& request) {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  socket.connect(ContainerSuite::socket().string());
  return http_exchange(socket, request);
}

// A request sent and left open, its answer unread.
std::unique_ptr<asio::local::stream_protocol::socket> held(asio::io_context& io,
                                                           const std::string& request) {
  // The socket runs on the caller's io_context, which must outlive it. It sits behind a unique_ptr
  // so that a vector can hold many open ones.
  auto socket = std::make_unique<asio::local::stream_protocol::socket>(io);
  socket->connect(ContainerSuite::socket().string());
  asio::write(*socket, asio::buffer(request));
  return socket;
}

// The archive bytes go into the body unchanged, and Content-Length counts them exactly.
std::string load(const std::string& archive) {
  return "POST /v1.47/images/load HTTP/1.1\r\nHost: docker\r\nContent-Type: application/x-tar\r\n"
         "Content-Length: " +
         std::to_string(archive.size()) + "\r\n\r\n" + archive;
}

// Parsing with exceptions off yields a discarded value on bad JSON, which is not an object, so the
// raw body is returned instead. An object without "message" gives "".
std::string message_of(const HttpReply& reply) {
  const json body = json::parse(reply.body, nullptr, false);
  return body.is_object() ? body.value("message", "") : reply.body;
}

// The suite's image is always set, so only HostConfig decides whether the create is refused.
std::string create_with_host(const json& host) {
  return post("/v1.47/containers/create",
              json{{"Image", ContainerSuite::image()}, {"HostConfig", host}}.dump());
}

std::string create_with_binds(const std::vector<std::string>& binds) {
  return create_with_host({{"Binds", binds}});
}

// Each bad request must get its status, a JSON content type and a message that begins with the
// expected text.
TEST_F(DockerBadInput, BadRequestsGetTheDockerErrorShape) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string message;  // its beginning
  };
  // The oversized body is 1'048'577 spaces, one byte past 1 MiB, and expects the same message as
  // trailing data. The 250'000-zero Cmd is above the 200000 values its message names. The
  // 100'000-word Cmd is expected to fail on argument count instead.
  const std::vector<Case> cases{
      {"malformed JSON", post("/v1.47/containers/create", "{\"Image\":"), 400,
       "invalid JSON body: parse error"},
      {"trailing data", post("/v1.47/containers/create", "{} {}"), 400,
       "invalid JSON body: trailing data or oversized request"},
      {"oversized body", post("/v1.47/containers/create", std::string(1'048'577, ' ')), 400,
       "invalid JSON body: trailing data or oversized request"},
      {"unknown route", get("/v1.47/plugins"), 501, "Tarnel does not support GET /plugins"},
      // What `docker inspect NAME` asks last: not found, so that the CLI says "No such object".
      {"plugin", get("/v1.47/plugins/nosuch/json"), 404, "No such plugin: nosuch"},
      {"start of a missing container", post("/v1.47/containers/nosuch/start", ""), 404,
       "No such container"},
      {"bad id", get("/v1.47/containers/nosuch/json"), 404, "No such container"},
      {"unknown exec", get("/v1.47/exec/nosuch/json"), 404, "No such exec instance"},
      {"refused option",
       post("/v1.47/containers/create",
            json{{"Image", image()}, {"HostConfig", {{"Init", true}}}}.dump()),
       501, "unsupported init process"},
      {"bad log tail", get("/v1.47/containers/x/logs?tail=some"), 400, "invalid log tail"},
      {"log tail above the limit", get("/v1.47/containers/x/logs?tail=100001"), 400,
       "invalid log tail: at most 100000 records"},
      {"log time range", get("/v1.47/containers/x/logs?since=10"), 501,
       "Tarnel does not support log time ranges"},
      // What a client gets wrong is a 400 in our words, never a fault of the server's.
      {"number out of range",
       post("/v1.47/containers/create",
            R"({"Image":")" + image() + R"(","HostConfig":{"Memory":1e400}})"),
       400, "invalid JSON body: a number is too large"},
      {"volume name longer than a file name",
       post("/v1.47/volumes/create", json{{"Name", std::string(300, 'v')}}.dump()), 400,
       "invalid volume name"},
      {"command of 100,000 words",
       post("/v1.47/containers/create",
            json{{"Image", image()}, {"Cmd", std::vector<std::string>(100'000, "a")}}.dump()),
       400, "too many arguments"},
      {"bind of a host path outside the shares", create_with_binds({"/srv/data:/data"}), 400,
       "invalid bind source: host path /srv/data is not shared"},
      {"bind of /etc", create_with_binds({"/etc:/host-etc"}), 400,
       "invalid bind source: host path /etc is not shared"},
      {"bind of /", create_with_binds({"/:/host"}), 400,
       "invalid bind source: host path / is not shared"},
      {"bind of the agent's socket", create_with_binds({"/run/tarnel-agent.sock:/agent.sock"}), 400,
       "invalid bind source: host path /run/tarnel-agent.sock is not shared"},
      {"volume over the container's root", create_with_binds({"data:/"}), 400,
       "only named volumes at distinct absolute container paths are allowed"},
      {"body of too many values",
       post("/v1.47/containers/create",
            json{{"Image", image()}, {"Cmd", std::vector<int>(250'000, 0)}}.dump()),
       400, "invalid JSON body: more than 200000 values"},
      // Values that used to be taken and ignored.
      {"memory below the least limit", create_with_host({{"Memory", -5}}), 400,
       "invalid Memory: the least memory limit is 6 MiB"},
      {"memory of a few bytes", create_with_host({{"Memory", 4096}}), 400,
       "invalid Memory: the least memory limit is 6 MiB"},
      {"negative CPUs", create_with_host({{"NanoCpus", -1}}), 400, "invalid resource limit"},
      {"relative working directory",
       post("/v1.47/containers/create",
            json{{"Image", image()}, {"WorkingDir", "../../etc"}}.dump()),
       400, "invalid working directory: it must be an absolute path"},
      {"unknown cgroup namespace mode", create_with_host({{"CgroupnsMode", "shared"}}), 400,
       "invalid CgroupnsMode \"shared\""},
      {"seccomp profile of the client's", create_with_host({{"SecurityOpt", {"seccomp={}"}}}), 501,
       "unsupported security option \"seccomp={}\""},
  };
  // Each case uses its own connection, so a reply that closes the connection cannot spoil the next
  // case. c.name labels every failure.
  for (const auto& c : cases) {
    const HttpReply reply = exchange(c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.content_type, "application/json") << c.name;
    EXPECT_THAT(message_of(reply), ::testing::StartsWith(c.message)) << c.name;
  }
}

// The second start of the same exec must be refused with 409, even though the first one has
// already finished.
TEST_F(DockerBadInput, AnExecStartsOnce) {
  const DockerOutcome run = docker({"run", "-d", "--name", "execs", image(), "sleep", "1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  const HttpReply created =
      exchange(post("/v1.47/containers/execs/exec", json{{"Cmd", {"true"}}}.dump()));
  ASSERT_EQ(created.status, 201) << created.body;
  // The exec id comes from the 201 reply's JSON "Id". parse throws if the body is not JSON.
  const std::string id = json::parse(created.body)["Id"];
  // "{}" is a start with default options. The command `true` ends at once.
  EXPECT_EQ(exchange(post("/v1.47/exec/" + id + "/start", "{}")).status, 200);
  const HttpReply again = exchange(post("/v1.47/exec/" + id + "/start", "{}"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(message_of(again), "Exec instance has already started");
  // Removal is reached only if the ASSERTs above held.
  EXPECT_EQ(docker({"rm", "-f", "execs"}).status, 0);
}

// 16 event streams and log followers in every other request slot hold them all; more are
// refused at once, and clients that leave give their slots back.
TEST_F(DockerBadInput, StreamsAndSlotsAreBoundedAndFreedByLeavingClients) {
  // The container sleeps, so every log follower opened on it below stays open.
  const DockerOutcome run = docker({"run", "-d", "--name", "busy", image(), "sleep", "1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> open;
  // These sixteen streams are held open and never read.
  for (int i = 0; i < 16; ++i) open.push_back(held(io, get("/v1.47/events")));
  // eventually covers the time before the server has registered all 16 streams. The 17th must be
  // refused at once with 503, not left waiting.
  ASSERT_TRUE(eventually([] {
    const HttpReply refused = exchange(get("/v1.47/events"));
    return refused.status == 503 && message_of(refused) == "Too many event streams";
  }));
  // Log followers fill the slots from 16 up to api::max_docker_connections, so every request slot
  // is held.
  for (std::size_t i = 16; i < api::max_docker_connections; ++i) {
    open.push_back(held(io, get("/v1.47/containers/busy/logs?follow=1&stdout=1")));
  }
  // Even a plain _ping is refused with the second message once the total is reached.
  EXPECT_TRUE(eventually([] {
    const HttpReply refused = exchange(get("/v1.47/_ping"));
    return refused.status == 503 &&
           message_of(refused) == "Too many concurrent Docker API requests";
  }));
  // Destroying the sockets closes their connections, and the server must notice this to give the
  // slots back.
  open.clear();
  EXPECT_TRUE(eventually([] { return exchange(get("/v1.47/_ping")).status == 200; }));
  // until=1 lies in the past, so this stream ends and exchange returns. A 200 shows that the
  // event-stream count has dropped below its limit too.
  EXPECT_TRUE(eventually([] { return exchange(get("/v1.47/events?until=1")).status == 200; }));
  EXPECT_EQ(docker({"rm", "-f", "busy"}).status, 0);
}

// A load that fails (an entry that says it holds 10 GiB and brings nothing, with more of the
// archive behind it) is answered with the failure, and gives its request slot back: after six
// of them, every slot but one held still leaves room for one more.
TEST_F(DockerBadInput, RefusedLoadsAreAnsweredAndFreeTheirSlots) {
  TempDir work;
  const auto entry = work / "layer.tar";
  // An empty file resized to 10 GiB (10 << 30) has no data written, so it occupies no blocks.
  std::ofstream(entry).close();
  fs::resize_file(entry, std::uintmax_t{10} << 30);
  // 8 MiB (8 << 20) of 'x' follows the large entry in the archive.
  std::ofstream(work / "more.bin") << std::string(8 << 20, 'x');
  // With --sparse, tar records layer.tar's 10737418240-byte size without its zero data, so the
  // archive stays small. The server then sees 0 of those bytes arrive.
  ASSERT_TRUE(run_checked({"tar", "--sparse", "-C", work.path().string(), "-cf",
                           (work / "image.tar").string(), "layer.tar", "more.bin"}));
  // The whole archive is read into memory. Dereferencing assumes the read succeeded.
  const std::string archive = *common::read_file(work / "image.tar");
  // Six failed loads in a row: a slot kept by any of them would show in the count below.
  for (int i = 0; i < 6; ++i) {
    const HttpReply refused = exchange(load(archive));
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_EQ(message_of(refused),
              "invalid image archive: entry layer.tar holds 0 of its 10737418240 bytes");
  }

  const DockerOutcome run = docker({"run", "-d", "--name", "slots", image(), "sleep", "1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> open;
  for (int i = 0; i < 16; ++i) open.push_back(held(io, get("/v1.47/events")));
  // Together with the 16 event streams, this fills all but one of the max_docker_connections
  // slots.
  for (std::size_t i = 16; i + 1 < api::max_docker_connections; ++i) {
    open.push_back(held(io, get("/v1.47/containers/slots/logs?follow=1&stdout=1")));
  }
  // The last free slot is taken by a socket kept apart from the others, so that it alone can be
  // closed.
  const auto last = held(io, get("/v1.47/containers/slots/logs?follow=1&stdout=1"));
  // With every slot held, the probe is refused.
  EXPECT_TRUE(eventually([] { return exchange(get("/v1.47/_ping")).status == 503; }));
  last->close();
  // Closing just one socket must make room. That holds only if none of the six refused loads still
  // keeps a slot.
  EXPECT_TRUE(eventually([] { return exchange(get("/v1.47/_ping")).status == 200; }));
  open.clear();
  EXPECT_EQ(docker({"rm", "-f", "slots"}).status, 0);
}

// Loads whose bodies trickle in wait on their clients, not on the threads that every other
// request and the reconciliation need: with eight of them open, the container list is answered.
TEST_F(DockerBadInput, TrickledLoadsLeaveOtherRequestsAnswered) {
  asio::io_context io;
  std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> loads;
  // Each load declares 104857600 bytes (100 MiB) and sends 100, so the server waits on it for the
  // rest.
  for (int i = 0; i < 8; ++i) {
    // Less than the first block of the archive: the import waits for the rest.
    loads.push_back(held(io,
                         "POST /v1.47/images/load HTTP/1.1\r\nHost: docker\r\n"
                         "Content-Type: application/x-tar\r\nContent-Length: 104857600\r\n"
                         "\r\n" +
                             std::string(100, 'x')));
  }
  // The list is requested on its own thread, so a blocked exchange cannot stall the test past
  // wait_for.
  auto listed =
      std::async(std::launch::async, [] { return exchange(get("/v1.47/containers/json")); });
  // Well within the minute after which a silent body is given up, which frees whatever it held.
  const auto answered = listed.wait_for(std::chrono::seconds(20));
  // The loads are closed before asserting. A std::async future blocks in its destructor until the
  // task ends, and closing the loads lets a stuck list finish rather than hang the test.
  loads.clear();
  ASSERT_EQ(answered, std::future_status::ready) << "the list waited behind the loads";
  EXPECT_EQ(listed.get().status, 200);
}

// A stream without `since` starts now: the history is for clients that ask from a time on.
TEST_F(DockerBadInput, EventsWithoutASinceStartNow) {
  // The create happens before the stream opens, so a stream that replayed history would show
  // "create" first.
  ASSERT_EQ(docker({"create", "--name", "before", image(), "true"}).status, 0);
  asio::io_context io;
  // The rename is the only event after the stream is opened.
  const auto stream = held(io, get("/v1.47/events"));
  ASSERT_EQ(docker({"rename", "before", "after"}).status, 0);
  // The first event's action, as the stream writes it.
  const std::string key = "\"Action\":\"";
  // Chunks are appended until both the key and the closing quote of its value have arrived,
  // because one read_some may return only part of an event. A read blocks if no event comes.
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.find(key) == std::string::npos ||
         text.find('"', text.find(key) + key.size()) == std::string::npos) {
    text.append(chunk.data(), stream->read_some(asio::buffer(chunk)));
  }
  // action is the index just past the key. The substring runs up to the next quote.
  const auto action = text.find(key) + key.size();
  EXPECT_EQ(text.substr(action, text.find('"', action) - action), "rename");
  EXPECT_EQ(docker({"rm", "after"}).status, 0);
}

}  // namespace
}  // namespace tarnel::test
