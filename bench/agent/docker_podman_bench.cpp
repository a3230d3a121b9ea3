// The Docker CLI against the agent's socket and against podman's Docker-API service, the same
// commands in alternating rounds of one run: `docker ps` with 10 running containers, `docker
// run --rm <busybox> true` and `docker version`. Target: at most podman's time for each.
//
//   bench_docker_podman [ROUNDS]
//
// The agent's containers join its bridge network, as they always do; podman's run with
// `--network none`, since its networking is not set up here.
#include <cstdio>
#include <cstdlib>

#include "bench/docker_cli/podman_comparison.hpp"
#include "bench/docker_cli/podman_service.hpp"
#include "tests/support/containerd_fixture.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

int main(int argc, char** argv) {
  using namespace tarnel;
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  test::TempDir work;

  auto containerd = test::ContainerdFixture::start();
  if (!containerd) return std::fprintf(stderr, "%s\n", containerd.error().message().c_str()), 1;
  const bench::DockerService agent_service{
      "agent", work / "agent.sock", work / "docker-config", {"--rm"}};
  auto agent = test::DaemonProcess::start(
      {"nsenter", "--net=/run/netns/" + (*containerd)->netns(), TARNEL_AGENT_PATH, "--socket",
       agent_service.socket.string(), "--containerd", (*containerd)->socket().string(), "--root",
       (work / "state").string(), "--cni-dir", "/usr/lib/cni", "--cni-state",
       (work / "cni").string()},
      work / "agent.log", "Tarnel guest agent ready");
  if (!agent) return std::fprintf(stderr, "%s\n", agent.error().message().c_str()), 1;
  auto podman = bench::PodmanService::start(work.path());
  if (!podman) return 1;

  std::printf(
      "Docker CLI on the agent's socket vs podman's Docker API service, %d rounds (medians)\n",
      rounds);
  if (!bench::compare_with_podman(agent_service, podman->service(), work.path(), rounds)) return 1;
  std::printf("  target: ratio <= 1.00 for each\n");
  return 0;
}
