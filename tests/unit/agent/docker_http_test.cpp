/*
 * Sends raw Docker HTTP requests to the agent's HttpServer over a connected local socket pair. The
 * server only adopts the server end, and the client runs on its own thread with its own
 * io_context. The tests check the ping and version replies, their headers, and the 501 JSON
 * refusal for routes that are not served.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <thread>

#include "guest-agent/docker/architecture.hpp"
#include "guest-agent/http/server.hpp"
#include "tests/support/http_exchange.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::HttpReply;

// Docker requests on connections the agent's server adopts, the client on a thread of its own.
class DockerHttp : public ::testing::Test {
 protected:
  // io_ runs on the test thread until the adopted connection has no work left. restart() is needed
  // because run() has already returned in earlier exchanges. The reply is read only after join(),
  // once the client thread has finished writing it.
  HttpReply exchange(const std::string& request) {
    asio::local::stream_protocol::socket server_side(io_);
    asio::io_context client_io;
    asio::local::stream_protocol::socket client_side(client_io);
    asio::local::connect_pair(server_side, client_side);
    server_.adopt(std::move(server_side));
    HttpReply reply;
    std::thread client([&] {
      reply = test::http_exchange(client_side, request);
      client_side.close();
    });
    io_.restart();
    io_.run();
    client.join();
    return reply;
  }

  // A bare HTTP/1.1 request with only a Host header and no body.
  static std::string request(std::string_view method, std::string_view target) {
    return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: docker\r\n\r\n";
  }

  asio::io_context io_;
  common::AsyncMutex lock_{io_.get_executor()};
  MethodTable table_{lock_};
  // The acceptor is constructed but never opened; connections reach the server only through
  // adopt().
  HttpServer server_{asio::local::stream_protocol::acceptor(io_), table_};
};

TEST_F(DockerHttp, PingAnswersOkWithOrWithoutAnApiVersion) {
  for (const auto* target : {"/_ping", "/v1.43/_ping"}) {
    const HttpReply reply = exchange(request("GET", target));
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.body, "OK") << target;
    EXPECT_EQ(reply.content_type, "text/plain") << target;
    EXPECT_EQ(reply.headers.at("API-Version"), "1.47");
    EXPECT_EQ(reply.headers.at("Docker-Experimental"), "false");
    // The classic builder: a Docker CLI without Buildx sends its builds to POST /build.
    EXPECT_EQ(reply.headers.at("Builder-Version"), "1");
    EXPECT_EQ(reply.headers.at("OSType"), "linux");
    EXPECT_EQ(reply.headers.at("Server"), "Tarnel/containerd");
    EXPECT_EQ(reply.headers.at("Connection"), "close");
  }
}

TEST_F(DockerHttp, VersionNamesTheGuestsRealArchitecture) {
  const HttpReply reply = exchange(request("GET", "/v1.47/version"));
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.content_type, "application/json");
  const json version = json::parse(reply.body);
  EXPECT_EQ(version["ApiVersion"], "1.47");
  EXPECT_EQ(version["MinAPIVersion"], "1.24");
  EXPECT_EQ(version["Version"], "0.1.0");
#if defined(__x86_64__)
  EXPECT_EQ(version["Arch"], "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(version["Arch"], "arm64");
#endif
  EXPECT_EQ(version["Components"][0]["Name"], "Tarnel (containerd)");
  EXPECT_EQ(version["Components"][1],
            json::parse(R"({"Name":"Builder","Version":"1","Details":{"Engine":"buildah"}})"));
}

TEST_F(DockerHttp, WhatIsNotServedIsRefusedWith501) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases{
      {"GET", "/v1.47/swarm?x=1", "Tarnel does not support GET /swarm"},
      {"POST", "/v1.47/containers/web/export",
       "Tarnel does not support POST /containers/{id}/export"},
      {"PUT", "/_ping", "Tarnel does not support PUT /_ping"},
      {"GET", "/caf\xff/x", "Tarnel does not support GET /caf\xef\xbf\xbd/x"},  // not UTF-8
  };
  for (const auto& [method, target, message] : cases) {
    const HttpReply reply = exchange(request(method, target));
    EXPECT_EQ(reply.status, 501) << target;
    EXPECT_EQ(reply.content_type, "application/json") << target;
    EXPECT_EQ(json::parse(reply.body), (json{{"message", message}})) << target;
    EXPECT_EQ(reply.headers.at("API-Version"), "1.47") << target;
  }
}

}  // namespace
}  // namespace tarnel::agent
