// A short-lived container through the agent (container.run, container.wait, container.remove of
// /bin/true) against containerd's own client doing the same (`ctr run --rm`), with the same
// image on the same containerd in the same run. The agent also wires the container to its
// bridge network with CNI, which ctr does not. Target: at most 1.3 times ctr's time.
//
//   bench_container_run [ROUNDS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/agent/bench_agent.hpp"

namespace {

using namespace tarnel;
using bench::median;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  const auto agent = bench::BenchAgent::start({"/bin/true"});
  if (!agent) return 1;
  const std::string image = agent->image();
  auto rpc = [&agent](const std::string& method, const json& params) {
    return agent->rpc(method, params);
  };
  std::vector<double> agent_times, ctr_times, run_times, wait_times, remove_times;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  for (int round = 0; round < rounds; ++round) {
    const auto ctr_start = Clock::now();
    auto ran =
        agent->containerd().ctr("tarnel", {"run", "--rm", image, "bench-" + std::to_string(round)});
    if (!ran || ran->status != 0) {
      std::fprintf(stderr, "ctr run failed\n");
      return 1;
    }
    ctr_times.push_back(std::chrono::duration<double>(Clock::now() - ctr_start).count());

    const auto agent_start = Clock::now();
    const json summary = rpc("container.run", {{"image", image}});
    if (summary.is_null()) return 1;
    run_times.push_back(seconds_since(agent_start));
    const auto wait_start = Clock::now();
    const json waited =
        rpc("container.wait", {{"id", summary["id"]}, {"condition", "not-running"}});
    if (waited.is_null()) return 1;
    wait_times.push_back(seconds_since(wait_start));
    const auto remove_start = Clock::now();
    if (rpc("container.remove", {{"id", summary["id"]}}).is_null()) return 1;
    remove_times.push_back(seconds_since(remove_start));
    agent_times.push_back(seconds_since(agent_start));
  }
  const double agent_median = median(agent_times);
  const double ctr_median = median(ctr_times);
  std::printf("container run+wait+remove of /bin/true, %d rounds (medians)\n", rounds);
  std::printf("  agent:         %.3f s (run %.3f, wait %.3f, remove %.3f)\n", agent_median,
              median(run_times), median(wait_times), median(remove_times));
  std::printf("  ctr run --rm:  %.3f s (baseline)\n", ctr_median);
  std::printf("  ratio:         %.2f (target <= 1.30)\n", agent_median / ctr_median);
  return 0;
}
