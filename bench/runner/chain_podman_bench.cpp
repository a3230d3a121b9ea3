// The Docker CLI through the whole product (docker.sock, the relay, the SSH transport, the
// guest's agent) against podman's Docker API service on this machine, the same commands in
// alternating rounds of one run: `docker ps` with 10 running containers, `docker run --rm
// <busybox> true` and `docker version`. Needs root.
//
//   bench_chain_podman [ROUNDS]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bench/docker_cli/podman_comparison.hpp"
#include "bench/docker_cli/podman_service.hpp"
#include "bench/runner/docker_answer.hpp"
#include "tests/e2e/tarneld_process.hpp"
#include "tests/support/temp_dir.hpp"

int main(int argc, char** argv) {
  using namespace tarnel;
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: tarneld runs its VM as a sandbox\n");
    return 1;
  }
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  test::TempDir work;

  const auto root = work / "vms";
  test::TarneldProcess daemon(root, work / "tarneld.log");
  if (bench::seconds_until_docker_answers(root) < 0) {
    std::fprintf(stderr, "no answer:\n%s\n", daemon.log().c_str());
    return 1;
  }
  const bench::DockerService product{
      "tarnel", root / "docker.sock", work / "docker-config", {"--rm"}};
  auto podman = bench::PodmanService::start(work.path());
  if (!podman) return 1;

  std::printf(
      "Docker CLI through tarneld's docker.sock vs podman's Docker API service, %d rounds "
      "(medians)\n",
      rounds);
  return bench::compare_with_podman(product, podman->service(), work.path(), rounds) ? 0 : 1;
}
