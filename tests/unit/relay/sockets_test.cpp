// The relay sockets without a guest: what the host answers, refuses and cleans up by itself.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <variant>

#include "daemon/relay/builder_socket.hpp"
#include "daemon/relay/docker_socket.hpp"
#include "daemon/relay/error_reply.hpp"
#include "daemon/runtime/guest_channels.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/file_status.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon::relay {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::local::stream_protocol;

constexpr auto not_ready = "VM networking is not ready. Wait for Alpine provisioning to finish.";

// A client of one of the sockets, with blocking calls.
struct Client {
  asio::io_context io;
  stream_protocol::socket socket{io};
  explicit Client(const fs::path& path) {
    socket.connect(stream_protocol::endpoint(path.string()));
  }
  // A client the server refuses may be closed before it writes; its reply tells.
  void send(const std::string& bytes) {
    boost::system::error_code ignored;
    asio::write(socket, asio::buffer(bytes), ignored);
  }
  // Everything until the server closes.
  std::string receive_all() {
    std::string bytes;
    boost::system::error_code error;
    asio::read(socket, asio::dynamic_buffer(bytes), error);
    return bytes;
  }
};

// A server of either kind, kept only for its lifetime.
using Server = std::variant<DockerSocket, BuilderSocket>;
using Binder = std::function<common::Result<Server>(test::AsyncRunner&, const fs::path&,
                                                    std::shared_ptr<Runtime>)>;

struct SocketKind {
  const char* name;
  Binder bind;
};

const SocketKind kinds[] = {
    {"docker.sock",
     [](test::AsyncRunner& runner, const fs::path& root, std::shared_ptr<Runtime> runtime) {
       auto bound = DockerSocket::bind(runner.executor(), root, std::move(runtime));
       if (!bound) return common::Result<Server>(std::unexpected(bound.error()));
       return common::Result<Server>(std::move(*bound));
     }},
    {"buildkit.sock",
     [](test::AsyncRunner& runner, const fs::path& root, std::shared_ptr<Runtime> runtime) {
       auto bound = BuilderSocket::bind(runner.executor(), root, std::move(runtime));
       if (!bound) return common::Result<Server>(std::unexpected(bound.error()));
       return common::Result<Server>(std::move(*bound));
     }},
};

class RelaySockets : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { std::signal(SIGPIPE, SIG_IGN); }
  test::AsyncRunner runner;
  test::TempDir root;
  // A guest whose address is not known yet: nothing can be started.
  std::shared_ptr<Runtime> runtime = Runtime::create(runner.executor(), root.path(), "test-vm");
};

TEST_F(RelaySockets, OwnTheirSocketFiles) {
  for (const auto& kind : kinds) {
    const auto path = root / kind.name;
    {
      // A socket left by an earlier run is replaced.
      asio::io_context io;
      stream_protocol::acceptor stale(io, stream_protocol::endpoint(path.string()));
    }
    auto server = kind.bind(runner, root.path(), runtime);
    ASSERT_TRUE(server) << kind.name << ": " << server.error().message();
    EXPECT_TRUE(S_ISSOCK(test::file_status(path).st_mode)) << kind.name;
    EXPECT_EQ(test::file_mode(path), 0600u) << kind.name;
    server = common::fail("dropped");
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << kind.name;

    std::ofstream(path) << "not a socket";
    auto refused = kind.bind(runner, root.path(), runtime);
    ASSERT_FALSE(refused) << kind.name;
    EXPECT_EQ(refused.error().message(),
              std::string("refusing to replace a non-socket at ") + kind.name);
    EXPECT_TRUE(fs::is_regular_file(path)) << kind.name;
    fs::remove(path);
  }
}

TEST_F(RelaySockets, DockerFailuresBeforeAnyResponseAreAnsweredLocally) {
  auto server = DockerSocket::bind(runner.executor(), root.path(), runtime);
  ASSERT_TRUE(server) << server.error().message();
  const struct {
    std::string request;
    std::string reply;
  } cases[] = {
      {"GET /_ping HTTP/1.1\r\nHost: docker\r\n\r\n",
       error_reply("503 Service Unavailable", not_ready)},
      // A head the client got wrong is its own fault, told at once.
      {"GET /_ping HTTP/3\r\n\r\n", error_reply("400 Bad Request", "Invalid Docker HTTP request")},
      {"GET /_ping\r\n\r\n", error_reply("400 Bad Request", "Invalid Docker HTTP request")},
      {"GET /_ping HTTP/1.1\r\nHost docker\r\n\r\n",
       error_reply("400 Bad Request", "Invalid Docker HTTP header")},
      {"GET /a%zz HTTP/1.1\r\n\r\n",
       error_reply("400 Bad Request", "Invalid escaped Docker request path")},
      {"GET /_ping HTTP/1.1\nHost: docker\n\n",
       error_reply("400 Bad Request", "Invalid Docker HTTP request: lines must end with CR LF")},
      {"GET /_ping HTTP/1.1\r\nHost: docker\n",
       error_reply("400 Bad Request", "Invalid Docker HTTP request: lines must end with CR LF")},
      // A start is checked against the published ports before anything else.
      {"POST /v1.43/containers/web/start HTTP/1.1\r\n\r\n", error_reply("409 Conflict", not_ready)},
      {"GET / HTTP/1.1\r\nX: " + std::string(65536, 'x') + "\r\n\r\n",
       error_reply("431 Request Header Fields Too Large", "Docker HTTP headers are too large")},
  };
  for (const auto& c : cases) {
    Client client(server->path());
    client.send(c.request);
    EXPECT_EQ(client.receive_all(), c.reply) << c.request.substr(0, 60);
  }
}

TEST_F(RelaySockets, BuilderClosesWithoutAByteWhenTheGuestIsUnknown) {
  auto server = BuilderSocket::bind(runner.executor(), root.path(), runtime);
  ASSERT_TRUE(server) << server.error().message();
  Client client(server->path());
  client.send("hello");
  EXPECT_EQ(client.receive_all(), "");
}

// The connection permits: as many clients as the guest takes Docker connections are served at
// once; one more is told so in a reply it can read, its request read and dropped rather than
// left to reset its connection; one that comes after a served client has left is served again.
// Served clients that send nothing are answered when their 10 seconds for a head have passed.
TEST_F(RelaySockets, DockerClientsPastTheLimitAreToldWhy) {
  auto server = DockerSocket::bind(runner.executor(), root.path(), runtime);
  ASSERT_TRUE(server) << server.error().message();
  std::vector<std::unique_ptr<Client>> waiting;
  for (std::size_t i = 0; i < max_docker_connections; ++i)
    waiting.push_back(std::make_unique<Client>(server->path()));
  Client refused(server->path());
  refused.send("POST /containers/create HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}");
  EXPECT_EQ(refused.receive_all(),
            error_reply("503 Service Unavailable", "Too many Docker connections"));

  waiting.front()->socket.close();
  waiting.erase(waiting.begin());
  // The permit returns once the server has seen the client go; until then a newcomer may
  // still be refused.
  std::string reply;
  const auto too_many = error_reply("503 Service Unavailable", "Too many Docker connections");
  while (reply.empty() || reply == too_many) {
    Client later(server->path());
    later.send("GET /_ping HTTP/1.1\r\n\r\n");
    reply = later.receive_all();
  }
  EXPECT_EQ(reply, error_reply("503 Service Unavailable", not_ready));

  for (auto& client : waiting) {
    EXPECT_EQ(client->receive_all(),
              error_reply("503 Service Unavailable", "Docker request headers timed out"));
  }
}

}  // namespace
}  // namespace tarnel::daemon::relay
