/*
 * Sends single HTTP requests to an HttpServer whose method table holds only volume.list. It checks
 * that requests refused by the /rpc envelope get an HTTP status and a one-line text reason rather
 * than an RPC error event. exchange hands the server end of a socket pair to the server and runs
 * the server's io_context on the test thread. A second thread writes the request and reads the
 * reply.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <thread>

#include "guest-agent/http/server.hpp"
#include "tests/support/http_exchange.hpp"

namespace tarnel::agent {
namespace {

namespace asio = boost::asio;
using common::Result;
using nlohmann::json;
using test::HttpReply;
using test::padded_line;
using test::rpc_post;

// One request on a connection the server adopts, the client's side on a thread of its own.
class HttpEnvelope : public ::testing::Test {
 protected:
  HttpEnvelope() {
    table_.add("volume.list",
               [](const MethodCall&) -> asio::awaitable<Result<json>> { co_return json::array(); });
  }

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
    // restart is needed because run returned when the previous exchange finished.
    io_.restart();
    io_.run();
    client.join();
    return reply;
  }

  // These members are initialised in declaration order, which follows their dependencies: the
  // mutex takes io_'s executor, the table takes the mutex, and the server takes io_ and the table.
  asio::io_context io_;
  common::AsyncMutex lock_{io_.get_executor()};
  MethodTable table_{lock_};
  HttpServer server_{asio::local::stream_protocol::acceptor(io_), table_};
};

TEST_F(HttpEnvelope, RefusalsAreHttpErrors) {
  const std::string volume_list = json{{"version", 1}, {"method", "volume.list"}}.dump() + "\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string text;
  };
  // A GET gets 405 and a 131,073-byte body gets 413. A body that is not exactly one version-1
  // request object with known members gets 400, and a request that is not HTTP gets the parser's
  // Bad Request.
  const std::vector<Case> cases{
      {"GET", "GET /rpc HTTP/1.1\r\nHost: tarnel\r\nConnection: close\r\n\r\n", 405,
       "POST required"},
      {"131,073-byte body",
       rpc_post(padded_line({{"version", 1}, {"method", "volume.list"}}, 131'073)), 413,
       "body limit exceeded"},
      {"unknown member", rpc_post(json{{"version", 1}, {"method", "volume.list"}, {"x", 1}}.dump()),
       400, "invalid versioned request"},
      {"version 2", rpc_post(json{{"version", 2}, {"method", "volume.list"}}.dump()), 400,
       "invalid versioned request"},
      {"two objects", rpc_post(volume_list + volume_list), 400, "invalid versioned request"},
      {"not JSON", rpc_post("volume.list\n"), 400, "invalid versioned request"},
      {"not HTTP", "HELLO THERE\r\n\r\n", 400, "Bad Request"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = exchange(c.request);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // Each refusal body is its text followed by one newline.
    EXPECT_EQ(reply.body, c.text + "\n") << c.name;
  }
  // The same server still answers a well-formed request.
  EXPECT_EQ(exchange(rpc_post(volume_list)).body, "{\"type\":\"result\",\"data\":[]}\n");
}

}  // namespace
}  // namespace tarnel::agent
