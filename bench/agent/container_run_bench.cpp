// A short-lived container through the agent (container.run, container.wait, container.remove of
// /bin/true) against containerd's own client doing the same (`ctr run --rm`), with the same
// image on the same containerd in the same run. The agent also wires the container to its
// bridge network with CNI, which ctr does not. Target: at most 1.3 times ctr's time.
//
//   bench_container_run [ROUNDS]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "guest-agent/containerd/client.hpp"
#include "guest-agent/images/archive_import.hpp"
#include "tests/support/containerd_fixture.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/http_exchange.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The last event of one RPC call, or null when the call failed.
json rpc(const std::filesystem::path& socket, const std::string& method, const json& params) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket connection(io);
  connection.connect(socket.string());
  const auto reply = test::http_exchange(
      connection,
      test::rpc_post(json{{"version", 1}, {"method", method}, {"params", params}}.dump() + "\n"));
  std::istringstream lines(reply.body);
  json last;
  for (std::string line; std::getline(lines, line);) last = json::parse(line);
  if (last.value("type", "") != "result") {
    std::fprintf(stderr, "%s failed: %s\n", method.c_str(), reply.body.c_str());
    return nullptr;
  }
  return last["data"];
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  test::TempDir work;
  auto containerd = test::ContainerdFixture::start();
  if (!containerd) {
    std::fprintf(stderr, "%s\n", containerd.error().message().c_str());
    return 1;
  }
  const auto layout = work / "layout";
  const auto archive = work / "image.tar";
  if (!test::write_oci_layout(layout, test::busybox_image({"/bin/true"})) ||
      !test::run_checked({"skopeo", "--insecure-policy", "copy",
                          "oci:" + layout.string() + ":latest",
                          "oci-archive:" + archive.string() + ":latest"})) {
    std::fprintf(stderr, "making the image failed\n");
    return 1;
  }
  auto client = agent::containerd::Client::connect((*containerd)->socket(), "tarnel");
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  auto imported = agent::images::import_archive(*client, fd, "bench/true");
  ::close(fd);
  if (!imported) {
    std::fprintf(stderr, "%s\n", imported.error().message().c_str());
    return 1;
  }
  const std::string image = imported->front();
  const auto socket = work / "agent.sock";
  auto agent = test::DaemonProcess::start(
      {"nsenter", "--net=/run/netns/" + (*containerd)->netns(), TARNEL_AGENT_PATH, "--socket",
       socket.string(), "--containerd", (*containerd)->socket().string(), "--root",
       (work / "state").string(), "--cni-dir", "/usr/lib/cni", "--cni-state",
       (work / "cni").string()},
      work / "agent.log", "Tarnel guest agent ready");
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().message().c_str());
    return 1;
  }

  std::vector<double> agent_times, ctr_times;
  for (int round = 0; round < rounds; ++round) {
    const auto ctr_start = Clock::now();
    auto ran =
        (*containerd)->ctr("tarnel", {"run", "--rm", image, "bench-" + std::to_string(round)});
    if (!ran || ran->status != 0) {
      std::fprintf(stderr, "ctr run failed\n");
      return 1;
    }
    ctr_times.push_back(std::chrono::duration<double>(Clock::now() - ctr_start).count());

    const auto agent_start = Clock::now();
    const json summary = rpc(socket, "container.run", {{"image", image}});
    if (summary.is_null()) return 1;
    const json waited =
        rpc(socket, "container.wait", {{"id", summary["id"]}, {"condition", "not-running"}});
    if (waited.is_null() || rpc(socket, "container.remove", {{"id", summary["id"]}}).is_null())
      return 1;
    agent_times.push_back(std::chrono::duration<double>(Clock::now() - agent_start).count());
  }
  const double agent_median = median(agent_times);
  const double ctr_median = median(ctr_times);
  std::printf("container run+wait+remove of /bin/true, %d rounds (medians)\n", rounds);
  std::printf("  agent:         %.3f s\n", agent_median);
  std::printf("  ctr run --rm:  %.3f s (baseline)\n", ctr_median);
  std::printf("  ratio:         %.2f (target <= 1.30)\n", agent_median / ctr_median);
  return 0;
}
