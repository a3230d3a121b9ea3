// The agent's memory when containers carry large label sets: each cycle creates a container
// whose labels come to about 700 KB (under the Docker API's 1 MiB body limit) through the
// Docker API and removes it again, and every event of the cycle carries those labels. Reports
// the agent's resident size (VmRSS) after the cycles against its resident size at rest, measured
// in the same run after one cycle without labels. Target: within 2x.
//
//   bench_label_memory [CYCLES]
#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/agent/bench_agent.hpp"
#include "tests/support/http_exchange.hpp"

namespace {

using namespace tarnel;
using nlohmann::json;

constexpr int label_count = 7000;

long resident_kib(pid_t pid) { return bench::status_kib(pid, "VmRSS:"); }

test::HttpReply docker_call(const bench::BenchAgent& agent, const std::string& method,
                            const std::string& target, const std::string& body = {}) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket socket(io);
  socket.connect(agent.socket().string());
  std::string request = method + " /v1.47" + target + " HTTP/1.1\r\nHost: docker\r\n";
  if (!body.empty()) {
    request +=
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return test::http_exchange(socket, request + "\r\n" + body);
}

// One container created with `labels` and removed again; false (after saying why) on failure.
bool cycle(const bench::BenchAgent& agent, const json& labels) {
  const auto body = json{{"Image", agent.image()}, {"Labels", labels}}.dump();
  const auto created = docker_call(agent, "POST", "/containers/create", body);
  if (created.status != 201) {
    std::fprintf(stderr, "create: %d %s\n", created.status, created.body.c_str());
    return false;
  }
  const std::string id = json::parse(created.body)["Id"];
  const auto removed = docker_call(agent, "DELETE", "/containers/" + id);
  if (removed.status != 204) {
    std::fprintf(stderr, "remove: %d %s\n", removed.status, removed.body.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const auto agent = bench::BenchAgent::start({"true"});
  if (!agent) return 1;
  if (!cycle(*agent, json::object())) return 1;
  const long rest_kib = resident_kib(agent->agent_pid());

  json labels = json::object();
  for (int i = 0; i < label_count; ++i) {
    labels["com.example.label." + std::to_string(i)] = std::string(80, 'v');
  }
  const auto label_bytes = labels.dump().size();
  long peak_kib = 0;
  for (int i = 0; i < cycles; ++i) {
    if (!cycle(*agent, labels)) return 1;
    peak_kib = std::max(peak_kib, resident_kib(agent->agent_pid()));
  }
  const long after_kib = resident_kib(agent->agent_pid());

  std::printf("agent RSS, %d cycles of create and remove with %d labels (%zu KB)\n", cycles,
              label_count, label_bytes / 1000);
  std::printf("  after:     %.1f MiB (peak %.1f MiB)\n", after_kib / 1024.0, peak_kib / 1024.0);
  std::printf("  rest:      %.1f MiB (baseline, same agent before the cycles)\n",
              rest_kib / 1024.0);
  std::printf("  ratio:     %.2f (target <= 2)\n", static_cast<double>(after_kib) / rest_kib);
  return 0;
}
