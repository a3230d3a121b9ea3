/*
 * Sets up a benchmark in order: containerd, then an imported busybox image, then the agent inside
 * containerd's network namespace. Each failed step prints its reason and yields null. rpc then
 * talks to that agent over its socket, and status_kib and median are free helpers for the reports.
 */
#include "bench/agent/bench_agent.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "guest-agent/containerd/client.hpp"
#include "guest-agent/images/archive_import.hpp"
#include "tests/support/http_exchange.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::bench {

using nlohmann::json;

std::unique_ptr<BenchAgent> BenchAgent::start(const std::vector<std::string>& command) {
  std::unique_ptr<BenchAgent> bench(new BenchAgent);
  auto containerd = test::ContainerdFixture::start();
  if (!containerd) {
    std::fprintf(stderr, "%s\n", containerd.error().message().c_str());
    return nullptr;
  }
  bench->containerd_ = std::move(*containerd);
  // The image is written as an OCI layout directory, then packed by skopeo into an oci-archive,
  // which import_archive reads through a file descriptor.
  const auto layout = bench->work_ / "layout";
  const auto archive = bench->work_ / "image.tar";
  if (!test::write_oci_layout(layout, test::busybox_image(command)) ||
      !test::run_checked({"skopeo", "--insecure-policy", "copy",
                          "oci:" + layout.string() + ":latest",
                          "oci-archive:" + archive.string() + ":latest"})) {
    std::fprintf(stderr, "making the image failed\n");
    return nullptr;
  }
  auto client = agent::containerd::Client::connect(bench->containerd_->socket(), "tarnel");
  const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
  auto imported = agent::images::import_archive(*client, fd, "bench/image");
  ::close(fd);
  if (!imported) {
    std::fprintf(stderr, "%s\n", imported.error().message().c_str());
    return nullptr;
  }
  // Only the first name the import returns is kept as the image for containers.
  bench->image_ = imported->front();
  bench->socket_ = bench->work_ / "agent.sock";
  // nsenter runs the agent in containerd's network namespace; its socket, state and CNI
  // directories all sit under work_.
  auto agent = test::DaemonProcess::start(
      {"nsenter", "--net=/run/netns/" + bench->containerd_->netns(), TARNEL_AGENT_PATH, "--socket",
       bench->socket_.string(), "--containerd", bench->containerd_->socket().string(), "--root",
       (bench->work_ / "state").string(), "--cni-dir", "/usr/lib/cni", "--cni-state",
       (bench->work_ / "cni").string()},
      bench->work_ / "agent.log", "Tarnel guest agent ready");
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().message().c_str());
    return nullptr;
  }
  bench->agent_ = std::move(*agent);
  return bench;
}

// Each call opens a fresh connection and posts one JSON line of version, method and params.
json BenchAgent::rpc(const std::string& method, const json& params) const {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket connection(io);
  connection.connect(socket_.string());
  const auto reply = test::http_exchange(
      connection,
      test::rpc_post(json{{"version", 1}, {"method", method}, {"params", params}}.dump() + "\n"));
  std::istringstream lines(reply.body);
  json last;
  // The reply body holds one JSON event per line; only the last one is kept, and its type decides
  // success.
  for (std::string line; std::getline(lines, line);) last = json::parse(line);
  if (last.value("type", "") != "result") {
    std::fprintf(stderr, "%s failed: %s\n", method.c_str(), reply.body.c_str());
    return nullptr;
  }
  return last["data"];
}

// Takes the number after the first word equal to key, so "VmRSS:   2048 kB" gives 2048 for
// "VmRSS:".
long status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string word; status >> word;) {
    long value = 0;
    if (word == key && status >> value) return value;
  }
  return 0;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // Sorts a copy; an even count gives the upper middle value, so {1, 2, 3, 4} gives 3.
  return values[values.size() / 2];
}

}  // namespace tarnel::bench
