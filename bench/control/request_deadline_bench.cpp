// How long the control server gives a client to send its request line. A silent client is let
// go once the two-second request deadline has passed; the figure is that wait against the
// deadline, beside a request answered at once (vm.metrics) on the same server in the same run.
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "api/metrics.hpp"
#include "api/vm_root.hpp"
#include "daemon/control/server.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace asio = boost::asio;
using asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;
using namespace tarnel;

namespace {

constexpr double request_deadline_seconds = 2.0;
constexpr int rounds = 3;

// Opens a connection, sends `request` (possibly nothing) and waits until the server closes it.
double seconds_until_closed(const std::filesystem::path& socket, const std::string& request) {
  asio::io_context io;
  stream_protocol::socket connection(io);
  connection.connect(stream_protocol::endpoint(socket.string()));
  const auto start = Clock::now();
  if (!request.empty()) asio::write(connection, asio::buffer(request));
  char byte;
  boost::system::error_code error;
  while (asio::read(connection, asio::buffer(&byte, 1), error) == 1) {
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  test::TempDir root;
  test::AsyncRunner runner;
  api::Metrics stopped;
  stopped.vm_name = "alpine";
  stopped.state = "stopped";
  auto server = daemon::control::Server::bind(runner.executor(), root.path(),
                                              daemon::Watch<api::Metrics>{stopped}, nullptr);
  if (!server) {
    std::fprintf(stderr, "control server: %s\n", server.error().message().c_str());
    return 1;
  }
  const auto socket = api::control_socket_path(root.path());

  double answered = 1e9;
  double silent = 1e9;
  for (int round = 0; round < rounds; ++round) {
    answered = std::min(
        answered, seconds_until_closed(socket, "{\"version\":1,\"method\":\"vm.metrics\"}\n"));
    silent = std::min(silent, seconds_until_closed(socket, ""));
  }
  std::printf("answered request: %.3f ms\n", answered * 1e3);
  std::printf("silent client let go after %.3f s: %.3fx the request deadline (%.0f s)\n", silent,
              silent / request_deadline_seconds, request_deadline_seconds);
  return 0;
}
