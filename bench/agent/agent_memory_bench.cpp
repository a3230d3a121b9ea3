// The agent's memory with many running containers that are followed: 50 containers each
// printing a line a second, each followed by a session attached to its output, plus as many
// `container.logs` followers as the agent's RPC slots leave (7: one stays free for the calls
// that set things up). Reports the agent's peak resident size (VmHWM) against its own peak
// before the containers, in the same run. Target: under 64 MiB.
//
//   bench_agent_memory [CONTAINERS] [SECONDS]
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/bench_agent.hpp"
#include "common/durable_file.hpp"
#include "tests/support/http_exchange.hpp"

namespace {

using namespace tarnel;
using nlohmann::json;

constexpr int rpc_followers = 7;

long peak_kib(pid_t pid) { return bench::status_kib(pid, "VmHWM:"); }

// A connection to the agent on which `request` has been sent and which stays open.
common::File open_follower(const std::filesystem::path& socket, const std::string& request) {
  common::File fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socket.string().copy(address.sun_path, sizeof address.sun_path - 1);
  if (::connect(fd.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::send(fd.fd(), request.data(), request.size(), MSG_NOSIGNAL) !=
          static_cast<ssize_t>(request.size())) {
    return {};
  }
  ::fcntl(fd.fd(), F_SETFL, O_NONBLOCK);
  return fd;
}

std::string attach_request(const std::string& id) {
  const std::string body = json{{"attach", true}, {"height", 24}, {"id", id},
                                {"stdin", false}, {"tty", false}, {"width", 80}}
                               .dump();
  return "POST /tarnel/session HTTP/1.1\r\nHost: tarnel\r\nConnection: Upgrade\r\n"
         "Upgrade: tarnel-session\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// What the followers have received so far (read without waiting).
std::size_t drain(const std::vector<common::File>& followers) {
  std::size_t total = 0;
  char buffer[65536];
  for (const auto& follower : followers) {
    for (ssize_t got; (got = ::read(follower.fd(), buffer, sizeof buffer)) > 0;) total += got;
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int containers = argc > 1 ? std::atoi(argv[1]) : 50;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  const auto agent =
      bench::BenchAgent::start({"sh", "-c", "while true; do echo tick; sleep 1; done"});
  if (!agent) return 1;
  const long idle_kib = peak_kib(agent->agent_pid());

  std::vector<std::string> ids;
  std::vector<common::File> followers;
  for (int i = 0; i < containers; ++i) {
    const json summary = agent->rpc("container.run", {{"image", agent->image()}});
    if (summary.is_null()) return 1;
    ids.push_back(summary["id"]);
    followers.push_back(open_follower(agent->socket(), attach_request(ids.back())));
  }
  for (int i = 0; i < rpc_followers && i < containers; ++i) {
    const std::string line = json{{"version", 1},
                                  {"method", "container.logs"},
                                  {"params", {{"id", ids[i]}, {"follow", true}}}}
                                 .dump() +
                             "\n";
    followers.push_back(open_follower(agent->socket(), test::rpc_post(line)));
  }
  std::size_t received = 0;
  for (int second = 0; second < seconds; ++second) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    received += drain(followers);
  }
  const long busy_kib = peak_kib(agent->agent_pid());
  const std::size_t follower_count = followers.size();
  followers.clear();
  for (const auto& id : ids) agent->rpc("container.remove", {{"id", id}, {"force", true}});

  std::printf("agent peak RSS, %d running containers, %zu followers (%d sessions, %d logs), %d s\n",
              containers, follower_count, containers, std::min(rpc_followers, containers), seconds);
  std::printf("  followed:  %.1f MiB (target < 64); followers received %zu bytes\n",
              busy_kib / 1024.0, received);
  std::printf("  idle:      %.1f MiB (baseline, same agent before the containers)\n",
              idle_kib / 1024.0);
  std::printf("  ratio:     %.2f\n", static_cast<double>(busy_kib) / idle_kib);
  return 0;
}
