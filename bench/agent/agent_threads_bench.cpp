// The agent's threads and memory as its work grows: at rest with one container, with COUNT
// running containers that each print a line a second and each have a `docker logs -f` client
// following them, and with COUNT `docker exec ... sleep` processes open in one container. The
// agent runs a fixed set of threads: its I/O thread, its workers and its importers; none comes
// with a container, a log reader, an exec, a wait or a health probe.
//
//   bench_agent_threads [COUNT]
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

// Long enough for every client of a load to have reached the agent.
constexpr auto settle = std::chrono::seconds(3);

void report(const char* what, const bench::ProcessFigures& figures) {
  std::printf("  %-44s threads %3ld  RSS %7ld KiB\n", what, figures.threads, figures.rss_kib);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 50;
  const auto agent = bench::BenchAgent::start({"sh", "-c", "while :; do echo tick; sleep 1; done"});
  if (!agent) return 1;
  const test::TempDir work;
  const bench::DockerService docker{"agent", agent->socket(), work / "docker-config", {}};
  const bench::ContainerCleanup cleanup{{&docker}};
  const auto run = [&](const std::string& name) {
    auto ran = docker.docker({"run", "-d", "--name", name, agent->image()});
    if (!ran) std::fprintf(stderr, "run: %s\n", ran.error().message().c_str());
    return ran.has_value();
  };

  if (!run("c0")) return 1;
  std::this_thread::sleep_for(settle);
  const auto rest = bench::figures_of(agent->agent_pid());

  bench::DockerLoad followers(docker);
  for (int i = 0; i < count; ++i) {
    const std::string name = "c" + std::to_string(i);
    if ((i > 0 && !run(name)) || !followers.spawn({"logs", "-f", name})) return 1;
  }
  std::this_thread::sleep_for(settle);
  const auto followed = bench::figures_of(agent->agent_pid());
  followers.stop();

  bench::DockerLoad execs(docker);
  for (int i = 0; i < count; ++i) {
    if (!execs.spawn({"exec", "c0", "sleep", "600"})) return 1;
  }
  std::this_thread::sleep_for(settle);
  const auto executing = bench::figures_of(agent->agent_pid());
  execs.stop();

  std::printf("the agent's threads and memory (target: threads do not grow with the load)\n");
  report("at rest, one container", rest);
  report((std::to_string(count) + " containers, each with a log follower").c_str(), followed);
  report((std::to_string(count) + " open execs").c_str(), executing);
  return 0;
}
