// The relays against the SSH transport they ride on, measured in the same run:
//   - a 1 GiB response through docker.sock against `ssh … head -c` of as many bytes;
//   - a 1 GiB upload through docker.sock against `ssh … cat >/dev/null`;
//   - 1 GiB each way through buildkit.sock against `ssh … cat` echoing the same bytes;
//   - the time of one Docker request, one `docker version` and one guest RPC against a bare
//     `ssh … true`.
// Throughput ratios are baseline time / relay time (1.0: as fast as the bare pipe).
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "daemon/relay/builder_socket.hpp"
#include "daemon/relay/docker_socket.hpp"
#include "tests/support/async_runner.hpp"
#include "tests/support/echo_server.hpp"
#include "tests/support/guest_fixture.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/stand_in_docker_api.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
using asio::local::stream_protocol;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

constexpr std::size_t gib = std::size_t{1} << 30;
constexpr std::size_t chunk = 1 << 20;
constexpr int latency_rounds = 9;

double seconds(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The median time of each work over the rounds, the works taking turns within each round, so
// that a machine whose speed drifts during the run weighs on the baseline and the rest alike.
std::vector<double> median_seconds(const std::vector<std::function<void()>>& works) {
  std::vector<std::vector<double>> times(works.size());
  for (int round = 0; round < latency_rounds; ++round) {
    for (std::size_t i = 0; i < works.size(); ++i) times[i].push_back(seconds(works[i]));
  }
  std::vector<double> medians;
  for (auto& each : times) {
    std::ranges::sort(each);
    medians.push_back(each[each.size() / 2]);
  }
  return medians;
}

// Reads a stream to its end; the number of bytes.
template <class Stream>
std::size_t drain(Stream& stream) {
  std::vector<char> buffer(chunk);
  std::size_t total = 0;
  boost::system::error_code error;
  while (auto n = stream.read_some(asio::buffer(buffer), error)) total += n;
  return total;
}

template <class Stream>
void send_zeros(Stream& stream, std::size_t count) {
  const std::vector<char> buffer(chunk, '\0');
  for (std::size_t sent = 0; sent < count; sent += chunk) asio::write(stream, asio::buffer(buffer));
}

// The OpenSSH command the runtime uses, running `command` in the guest instead of the
// transport program.
std::vector<std::string> bare_ssh(daemon::Runtime& runtime, std::vector<std::string> command) {
  auto argv = runtime.ssh(daemon::TransportMode::rpc)->argv;
  argv.resize(argv.size() - 3);
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// A child's pipes driven from plain threads: input written, output counted.
double through_ssh(const std::vector<std::string>& argv, std::size_t upload, bool expect_output) {
  return seconds([&] {
    asio::io_context io;
    common::SpawnOptions options;
    options.argv = argv;
    options.pipe_stdin = options.pipe_stdout = true;
    auto child = common::Child::spawn(io.get_executor(), options);
    if (!child) throw std::runtime_error(child.error().message());
    std::thread writer([&] {
      send_zeros(child->stdin_pipe(), upload);
      child->stdin_pipe().close();
    });
    const auto received = drain(child->stdout_pipe());
    writer.join();
    if (expect_output && received == 0) throw std::runtime_error("ssh gave no output");
  });
}

struct Connection {
  asio::io_context io;
  stream_protocol::socket socket{io};
  explicit Connection(const std::filesystem::path& path) {
    socket.connect(stream_protocol::endpoint(path.string()));
  }
};

void report(const char* what, double baseline, double relay) {
  fmt::print("{:<44} baseline {:7.3f} s  relay {:7.3f} s  ratio {:.2f}\n", what, baseline, relay,
             baseline / relay);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  auto guest = test::GuestFixture::start();
  if (!guest) {
    fmt::print(stderr, "guest: {}\n", guest.error().message());
    return 1;
  }
  test::StandInDockerApi api((*guest)->agent_socket());
  test::EchoServer buildkit((*guest)->buildkit_socket(), "");
  test::AsyncRunner runner;
  auto runtime = daemon::Runtime::create(runner.executor(), (*guest)->vm_root(), "bench-vm");
  runtime->set_address(asio::ip::make_address_v4((*guest)->guest_address()));
  auto docker = daemon::relay::DockerSocket::bind(runner.executor(), (*guest)->vm_root(), runtime);
  auto builder =
      daemon::relay::BuilderSocket::bind(runner.executor(), (*guest)->vm_root(), runtime);
  if (!docker || !builder) {
    fmt::print(stderr, "sockets: {}\n", (docker ? builder.error() : docker.error()).message());
    return 1;
  }

  const auto download_bare =
      through_ssh(bare_ssh(*runtime, {"head", "-c", std::to_string(gib), "/dev/zero"}), 0, true);
  const auto download_relay = seconds([&] {
    Connection client(docker->path());
    asio::write(client.socket,
                asio::buffer("GET /bytes?count=" + std::to_string(gib) + " HTTP/1.1\r\n\r\n"));
    if (drain(client.socket) < gib) throw std::runtime_error("short response");
  });
  report("Docker response 1 GiB (guest -> client)", download_bare, download_relay);

  const auto upload_bare = through_ssh(bare_ssh(*runtime, {"cat", ">/dev/null"}), gib, false);
  const auto upload_relay = seconds([&] {
    Connection client(docker->path());
    asio::write(client.socket, asio::buffer(std::string("POST /sink HTTP/1.1\r\n\r\n")));
    send_zeros(client.socket, gib);
    client.socket.shutdown(stream_protocol::socket::shutdown_send);
    drain(client.socket);
  });
  report("Docker upload 1 GiB (client -> guest)", upload_bare, upload_relay);

  const auto echo_bare = through_ssh(bare_ssh(*runtime, {"cat"}), gib, true);
  const auto echo_relay = seconds([&] {
    Connection client(builder->path());
    std::thread writer([&] {
      send_zeros(client.socket, gib);
      client.socket.shutdown(stream_protocol::socket::shutdown_send);
    });
    const auto echoed = drain(client.socket);
    writer.join();
    if (echoed < gib) throw std::runtime_error("short echo");
  });
  report("Builder 1 GiB each way at once", echo_bare, echo_relay);

  const auto true_argv = bare_ssh(*runtime, {"true"});
  test::TempDir cli_config;
  const auto latencies = [&](const char* how) {
    const auto medians = median_seconds({
        [&] { (void)test::run_command(true_argv); },
        // Before the Docker connections of the round, whose spare transports are being
        // replaced right after them (with sharing), the RPC would share the guest's processor
        // with those starts.
        [&] { (void)runner.run(runtime->list_containers()); },
        [&] {
          Connection client(docker->path());
          asio::write(client.socket, asio::buffer(std::string("GET /_ping HTTP/1.1\r\n\r\n")));
          drain(client.socket);
        },
        [&] {
          (void)test::run_command({"env", "DOCKER_CONFIG=" + cli_config.path().string(),
                                   "/usr/local/bin/docker", "-H",
                                   "unix://" + docker->path().string(), "version"});
        },
    });
    const double bare = medians[0], rpc = medians[1], ping = medians[2], cli = medians[3];
    fmt::print("{} (medians of {} rounds taking turns):\n", how, latency_rounds);
    fmt::print("  bare `ssh … true`, each call logging in: {:.1f} ms\n", bare * 1e3);
    fmt::print("  Docker request through docker.sock: {:.1f} ms, {:.2f}x bare, {:+.1f} ms\n",
               ping * 1e3, ping / bare, (ping - bare) * 1e3);
    fmt::print("  `docker version` through docker.sock: {:.1f} ms, {:.2f}x bare\n", cli * 1e3,
               cli / bare);
    fmt::print("  guest RPC (container.list): {:.1f} ms, {:.2f}x bare\n", rpc * 1e3, rpc / bare);
  };
  latencies("each call logs in");
  auto sharing = runtime->share_connection();
  const auto shared = [&] {
    const auto argv = runtime->ssh(daemon::TransportMode::rpc)->argv;
    return std::ranges::find(argv, "ControlMaster=no") != argv.end();
  };
  while (!shared()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  latencies("calls share one connection");
  return 0;
}
