// Published-port forwarding and guest call latency, each against a baseline taken in the same
// run on the same guest: a direct TCP stream and connect, and a bare `ssh ... true`.
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>

#include "api/vm_root.hpp"
#include "daemon/control/server.hpp"
#include "daemon/runtime/runtime.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/guest_fixture.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/stand_in_agent.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace tarnel;

namespace {

// Each stream measurement sends 256 MiB, which both chunk sizes below divide exactly, so the send
// loop never overshoots.
constexpr std::size_t stream_bytes = std::size_t{256} << 20;
// Connect latency is averaged over this many sequential connections.
constexpr int connections = 200;
constexpr int rounds = 3;
constexpr int calls = 5;

// The best time of the baseline and of the subject over `count` rounds in which they take turns,
// so that load from elsewhere on the machine weighs on both alike.
template <class Baseline, class Subject>
std::pair<double, double> best_of(int count, Baseline baseline, Subject subject);

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Guest side: a sink that reads everything, and a server that greets with one byte.
void serve_in_guest(int fd, bool greet) {
  // The acceptor runs on a detached thread with its own io_context, so it keeps serving after this
  // returns, until an accept fails. The greeter closes each socket when it goes out of scope after
  // the one-byte write. The sink reads each connection on its own detached thread until
  // end-of-file or error and then closes it, and that close is what stream_seconds waits for.
  std::thread([fd, greet] {
    asio::io_context io;
    // The acceptor adopts the already-listening descriptor passed in rather than binding a port
    // itself.
    tcp::acceptor acceptor(io, tcp::v4(), fd);
    for (;;) {
      boost::system::error_code error;
      auto socket = acceptor.accept(error);
      if (error) return;
      if (greet) {
        asio::write(socket, asio::buffer("g", 1), error);
        continue;
      }
      std::thread([socket = std::move(socket)]() mutable {
        std::vector<char> buffer(1 << 16);
        boost::system::error_code read_error;
        while (socket.read_some(asio::buffer(buffer), read_error) > 0) {
        }
      }).detach();
    }
  }).detach();
}

double stream_seconds(const asio::ip::address_v4& address, std::uint16_t port,
                      std::size_t chunk_bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({address, port});
  std::vector<char> chunk(chunk_bytes, 'x');
  const auto start = Clock::now();
  for (std::size_t sent = 0; sent < stream_bytes; sent += chunk.size())
    asio::write(socket, asio::buffer(chunk));
  // Shutting down the send side gives the sink end-of-file. The one-byte read that follows then
  // blocks until the sink closes, so the time covers delivery and not just local buffering.
  socket.shutdown(tcp::socket::shutdown_send);
  char byte;
  boost::system::error_code error;
  socket.read_some(asio::buffer(&byte, 1), error);  // the far end closes after reading it all
  return seconds_since(start);
}

double connect_seconds(const asio::ip::address_v4& address, std::uint16_t port) {
  asio::io_context io;
  const auto start = Clock::now();
  for (int i = 0; i < connections; ++i) {
    tcp::socket socket(io);
    socket.connect({address, port});
    char byte;
    // Each iteration measures a connection up to its first byte; the socket is closed when it
    // leaves scope before the next connect.
    asio::read(socket, asio::buffer(&byte, 1));
  }
  return seconds_since(start) / connections;
}

// The two take turns each round, starting from 1e9 seconds, and the minimum of each is kept; e.g.
// baseline times 1.2, 1.0, 1.1 give 1.0.
template <class Baseline, class Subject>
std::pair<double, double> best_of(int count, Baseline baseline, Subject subject) {
  double best_baseline = 1e9;
  double best_subject = 1e9;
  for (int round = 0; round < count; ++round) {
    best_baseline = std::min(best_baseline, baseline());
    best_subject = std::min(best_subject, subject());
  }
  return {best_baseline, best_subject};
}

}  // namespace

int main() {
  // With SIGPIPE ignored, a write to a closed socket returns an error instead of ending the
  // process.
  std::signal(SIGPIPE, SIG_IGN);
  auto guest = test::GuestFixture::start();
  if (!guest) {
    std::fprintf(stderr, "guest: %s\n", guest.error().message().c_str());
    return 1;
  }
  test::StandInAgent agent((*guest)->agent_socket(), [](const nlohmann::json&) {
    return test::AgentReply{{test::StandInAgent::result_line({{"ok", true}})}};
  });
  const auto guest_address = asio::ip::make_address_v4((*guest)->guest_address());
  // The forwarder connects to the guest on the published host port, so both ends use it.
  const std::uint16_t stream_port = test::free_loopback_port();
  // The two listeners need distinct ports, so a collision is redrawn.
  std::uint16_t connect_port = test::free_loopback_port();
  while (connect_port == stream_port) connect_port = test::free_loopback_port();
  serve_in_guest((*guest)->listen_in_guest(stream_port).value(), false);
  serve_in_guest((*guest)->listen_in_guest(connect_port).value(), true);

  test::AsyncRunner runner;
  auto runtime = daemon::Runtime::create(runner.executor(), (*guest)->vm_root(), "bench");
  runtime->set_address(guest_address);
  // A single running container, "bench", publishes both ports over tcp, which is the input the
  // port forwarder is refreshed from.
  const nlohmann::json published = nlohmann::json::array(
      {{{"id", "bench"},
        {"state", "running"},
        {"ports",
         {{{"protocol", "tcp"}, {"host_port", stream_port}, {"container_port", 1}},
          {{"protocol", "tcp"}, {"host_port", connect_port}, {"container_port", 2}}}}}});
  // runner.run blocks until the refresh finishes; forwarding failures end the program before any
  // measurement.
  if (auto refreshed = runner.run(runtime->ports().refresh(published, guest_address)); !refreshed) {
    std::fprintf(stderr, "forwarding: %s\n", refreshed.error().message().c_str());
    return 1;
  }

  // Small writes limit the sender itself; large ones show what the forwarder can carry.
  for (const std::size_t chunk_bytes : {std::size_t{8} << 10, std::size_t{128} << 10}) {
    // The same port is reached directly at the guest address and through the forwarder on
    // loopback.
    const auto [direct_stream, forwarded_stream] = best_of(
        rounds, [&] { return stream_seconds(guest_address, stream_port, chunk_bytes); },
        [&] { return stream_seconds(asio::ip::address_v4::loopback(), stream_port, chunk_bytes); });
    // The ratio is direct time over forwarded time, so the forwarded share of direct throughput:
    // 0.5 s direct against 1.0 s forwarded prints 0.500.
    std::printf(
        "stream of %zu MiB in %zu KiB writes: direct %.0f MiB/s, forwarded %.0f MiB/s, ratio %.3f "
        "(target >= 0.5)\n",
        stream_bytes >> 20, chunk_bytes >> 10, (stream_bytes >> 20) / direct_stream,
        (stream_bytes >> 20) / forwarded_stream, direct_stream / forwarded_stream);
  }

  const auto [direct_connect, forwarded_connect] = best_of(
      rounds, [&] { return connect_seconds(guest_address, connect_port); },
      [&] { return connect_seconds(asio::ip::address_v4::loopback(), connect_port); });
  std::printf(
      "new connection to first byte: direct %.3f ms, forwarded %.3f ms, added %.3f ms (target <= "
      "0.2 ms)\n",
      direct_connect * 1e3, forwarded_connect * 1e3, (forwarded_connect - direct_connect) * 1e3);

  // `server` stays alive until main returns, so the control socket is served while daemon_call
  // runs.
  auto server = daemon::control::Server::bind(runner.executor(), (*guest)->vm_root(),
                                              daemon::Watch<api::Metrics>{}, runtime);
  if (!server) {
    std::fprintf(stderr, "control socket: %s\n", server.error().message().c_str());
    return 1;
  }
  // Keeps the rpc-mode ssh command except its last three arguments and runs `true` in their place,
  // so the baseline uses the same ssh connection settings.
  auto bare = runtime->ssh(daemon::TransportMode::rpc).value().argv;
  bare.resize(bare.size() - 3);
  bare.push_back("true");
  const auto bare_call = [&] {
    const auto start = Clock::now();
    (void)test::run_checked(bare);
    return seconds_since(start);
  };
  const auto daemon_call = [&] {
    const auto start = Clock::now();
    asio::io_context io;
    asio::local::stream_protocol::socket socket(io);
    socket.connect(api::control_socket_path((*guest)->vm_root()).string());
    asio::write(socket, asio::buffer(std::string(R"({"version":1,"method":"container.inspect"})"
                                                 "\n")));
    std::string reply;
    boost::system::error_code error;
    // The read goes on until the server closes the connection, and the resulting end-of-file error
    // is ignored, so the time covers the whole reply and the close.
    asio::read(socket, asio::dynamic_buffer(reply), error);
    return seconds_since(start);
  };
  const auto [bare_ssh, through_daemon] = best_of(calls, bare_call, daemon_call);
  std::printf(
      "guest call: bare ssh true %.1f ms, through tarneld.sock %.1f ms, ratio %.3f (target <= "
      "1.2)\n",
      bare_ssh * 1e3, through_daemon * 1e3, through_daemon / bare_ssh);
  return 0;
}
