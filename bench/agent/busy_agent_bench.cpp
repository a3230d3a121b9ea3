// `docker ps` on the agent's socket while 31 `docker exec ... sleep` processes run and 31
// `docker wait` clients wait, against `docker ps` on the same agent at rest, in one run; then how
// long a `docker stop -t 1` takes under that load, and the agent's threads and memory at rest
// and busy. Target: busy / idle <= 2 for `docker ps`, and the stop about its grace period.
// Each open exec and wait holds one of the agent's request slots, and `docker ps` and the
// stop need one each.
//
//   bench_busy_agent [CLIENTS] [ROUNDS]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/agent/bench_agent.hpp"
#include "bench/agent/docker_load.hpp"
#include "bench/docker_cli/docker_service.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarnel;

double median_of(const bench::DockerService& docker, const std::vector<std::string>& args,
                 int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) {
    const double seconds = docker.time(args);
    if (seconds < 0) return -1;
    times.push_back(seconds);
  }
  return bench::median(times);
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 31;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto agent = bench::BenchAgent::start({"sleep", "1000"});
  if (!agent) return 1;
  const test::TempDir work;
  const bench::DockerService docker{"agent", agent->socket(), work / "docker-config", {}};
  const bench::ContainerCleanup cleanup{{&docker}};
  // One container for the execs, one per waiting client, one to stop.
  std::vector<std::string> names{"exec-host", "stop-me"};
  for (int i = 0; i < clients; ++i) names.push_back("waited-" + std::to_string(i));
  for (const auto& name : names) {
    if (auto ran = docker.docker({"run", "-d", "--name", name, agent->image()}); !ran) {
      return std::fprintf(stderr, "run: %s\n", ran.error().message().c_str()), 1;
    }
  }

  const std::vector<std::string> ps{"ps"};
  const bench::ProcessFigures rest = bench::figures_of(agent->agent_pid());
  const double idle = median_of(docker, ps, rounds);

  bench::DockerLoad load(docker);
  for (int i = 0; i < clients; ++i) {
    if (!load.spawn({"exec", "exec-host", "sleep", "600"}) ||
        !load.spawn({"wait", "waited-" + std::to_string(i)})) {
      return std::fprintf(stderr, "starting the load failed\n"), 1;
    }
  }
  // Every exec and wait has reached the agent.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const bench::ProcessFigures busy_figures = bench::figures_of(agent->agent_pid());
  const double busy = median_of(docker, ps, rounds);
  const double stop = docker.time({"stop", "-t", "1", "stop-me"});

  std::printf("docker ps with %d execs and %d waits open vs at rest (medians of %d)\n", clients,
              clients, rounds);
  std::printf("  at rest: %.3f s  busy: %.3f s  ratio %.2f  (target <= 2.00)\n", idle, busy,
              idle > 0 ? busy / idle : -1.0);
  std::printf("  docker stop -t 1 under that load: %.2f s\n", stop);
  std::printf("  agent threads / RSS: at rest %ld / %ld KiB, busy %ld / %ld KiB\n", rest.threads,
              rest.rss_kib, busy_figures.threads, busy_figures.rss_kib);
  load.stop();
  return idle > 0 && busy > 0 && stop > 0 ? 0 : 1;
}
