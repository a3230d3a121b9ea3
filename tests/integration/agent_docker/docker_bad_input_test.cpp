#include <gmock/gmock.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <memory>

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

std::string get(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: docker\r\n\r\n";
}

std::string post(const std::string& target, const std::string& body) {
  return "POST " + target + " HTTP/1.1\r\nHost: docker\r\nContent-Type: application/json\r\n" +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

HttpReply exchange(const std::string& request) {
  asio::io_context io;
  asio::local::stream_protocol::socket socket(io);
  socket.connect(ContainerSuite::socket().string());
  return http_exchange(socket, request);
}

// A request sent and left open, its answer unread.
std::unique_ptr<asio::local::stream_protocol::socket> held(asio::io_context& io,
                                                           const std::string& request) {
  auto socket = std::make_unique<asio::local::stream_protocol::socket>(io);
  socket->connect(ContainerSuite::socket().string());
  asio::write(*socket, asio::buffer(request));
  return socket;
}

std::string load(const std::string& archive) {
  return "POST /v1.47/images/load HTTP/1.1\r\nHost: docker\r\nContent-Type: application/x-tar\r\n"
         "Content-Length: " +
         std::to_string(archive.size()) + "\r\n\r\n" + archive;
}

std::string message_of(const HttpReply& reply) {
  const json body = json::parse(reply.body, nullptr, false);
  return body.is_object() ? body.value("message", "") : reply.body;
}

TEST_F(DockerBadInput, BadRequestsGetTheDockerErrorShape) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string message;  // its beginning
  };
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
  };
  for (const auto& c : cases) {
    const HttpReply reply = exchange(c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    EXPECT_EQ(reply.content_type, "application/json") << c.name;
    EXPECT_THAT(message_of(reply), ::testing::StartsWith(c.message)) << c.name;
  }
}

TEST_F(DockerBadInput, AnExecStartsOnce) {
  const DockerOutcome run = docker({"run", "-d", "--name", "execs", image(), "sleep", "1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  const HttpReply created =
      exchange(post("/v1.47/containers/execs/exec", json{{"Cmd", {"true"}}}.dump()));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = json::parse(created.body)["Id"];
  EXPECT_EQ(exchange(post("/v1.47/exec/" + id + "/start", "{}")).status, 200);
  const HttpReply again = exchange(post("/v1.47/exec/" + id + "/start", "{}"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(message_of(again), "Exec instance has already started");
  EXPECT_EQ(docker({"rm", "-f", "execs"}).status, 0);
}

// 16 event streams and 48 log followers hold every request slot; more are refused at once, and
// clients that leave give their slots back.
TEST_F(DockerBadInput, StreamsAndSlotsAreBoundedAndFreedByLeavingClients) {
  const DockerOutcome run = docker({"run", "-d", "--name", "busy", image(), "sleep", "1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  asio::io_context io;
  std::vector<std::unique_ptr<asio::local::stream_protocol::socket>> open;
  for (int i = 0; i < 16; ++i) open.push_back(held(io, get("/v1.47/events")));
  ASSERT_TRUE(eventually([] {
    const HttpReply refused = exchange(get("/v1.47/events"));
    return refused.status == 503 && message_of(refused) == "Too many event streams";
  }));
  for (int i = 0; i < 48; ++i) {
    open.push_back(held(io, get("/v1.47/containers/busy/logs?follow=1&stdout=1")));
  }
  EXPECT_TRUE(eventually([] {
    const HttpReply refused = exchange(get("/v1.47/_ping"));
    return refused.status == 503 &&
           message_of(refused) == "Too many concurrent Docker API requests";
  }));
  open.clear();
  EXPECT_TRUE(eventually([] { return exchange(get("/v1.47/_ping")).status == 200; }));
  EXPECT_TRUE(eventually([] { return exchange(get("/v1.47/events?until=1")).status == 200; }));
  EXPECT_EQ(docker({"rm", "-f", "busy"}).status, 0);
}

// A load that fails (an entry that says it holds 10 GiB and brings nothing, with more of the
// archive behind it) is answered with the failure, and gives its request slot back: after six
// of them, 63 held requests still leave room for one more.
TEST_F(DockerBadInput, RefusedLoadsAreAnsweredAndFreeTheirSlots) {
  TempDir work;
  const auto entry = work / "layer.tar";
  std::ofstream(entry).close();
  fs::resize_file(entry, std::uintmax_t{10} << 30);
  std::ofstream(work / "more.bin") << std::string(8 << 20, 'x');
  ASSERT_TRUE(run_checked({"tar", "--sparse", "-C", work.path().string(), "-cf",
                           (work / "image.tar").string(), "layer.tar", "more.bin"}));
  const std::string archive = *common::read_file(work / "image.tar");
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
  for (int i = 0; i < 47; ++i) {
    open.push_back(held(io, get("/v1.47/containers/slots/logs?follow=1&stdout=1")));
  }
  const auto last = held(io, get("/v1.47/containers/slots/logs?follow=1&stdout=1"));
  EXPECT_TRUE(eventually([] { return exchange(get("/v1.47/_ping")).status == 503; }));
  last->close();
  EXPECT_TRUE(eventually([] { return exchange(get("/v1.47/_ping")).status == 200; }));
  open.clear();
  EXPECT_EQ(docker({"rm", "-f", "slots"}).status, 0);
}

// A stream without `since` starts now: the history is for clients that ask from a time on.
TEST_F(DockerBadInput, EventsWithoutASinceStartNow) {
  ASSERT_EQ(docker({"create", "--name", "before", image(), "true"}).status, 0);
  asio::io_context io;
  const auto stream = held(io, get("/v1.47/events"));
  ASSERT_EQ(docker({"rename", "before", "after"}).status, 0);
  // The first event's action, as the stream writes it.
  const std::string key = "\"Action\":\"";
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.find(key) == std::string::npos ||
         text.find('"', text.find(key) + key.size()) == std::string::npos) {
    text.append(chunk.data(), stream->read_some(asio::buffer(chunk)));
  }
  const auto action = text.find(key) + key.size();
  EXPECT_EQ(text.substr(action, text.find('"', action) - action), "rename");
  EXPECT_EQ(docker({"rm", "after"}).status, 0);
}

}  // namespace
}  // namespace tarnel::test
