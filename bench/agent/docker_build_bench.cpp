// The same multi-stage build through the agent's POST /build (the Docker CLI without BuildKit)
// and through `podman build`, cold (--no-cache) and cached, in alternating rounds of one run.
// Targets: ours at most 1.5 times podman's time cold and 2 times cached.
//
//   bench_docker_build [ROUNDS]
//
// podman runs with its own storage under the bench's directory and RUN steps on the host's
// network, since its networking is not set up here; the agent's RUN steps use its own
// network namespace.
#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "bench/agent/bench_agent.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

// podman's storage, its mounts undone however the run ends.
struct PodmanStorage {
  fs::path root;
  fs::path run_root;

  std::vector<std::string> podman(std::vector<std::string> args) const {
    std::vector<std::string> argv{"podman", "--root", root.string(), "--runroot",
                                  run_root.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  ~PodmanStorage() {
    (void)test::run_command(podman({"rmi", "--all", "--force"}));
    while (::umount2((root / "overlay").c_str(), MNT_DETACH) == 0) {
    }
  }
};

void write_context(const fs::path& context, const std::string& base) {
  fs::create_directories(context / "files");
  std::ofstream(context / "Dockerfile") << "FROM " << base << R"( AS first
RUN echo built in the first stage > /made
FROM )" << base << R"(
ENV WHO=world
WORKDIR /app
COPY files ./files
COPY --from=first /made ./made
RUN echo "hello $WHO" > msg && cat made msg
CMD ["cat", "/app/msg"]
)";
  // A context of 100 files of 10 KiB, as a small project's sources.
  for (int i = 0; i < 100; ++i) {
    std::ofstream(context / "files" / ("f" + std::to_string(i)))
        << std::string(10240, 'a' + i % 26);
  }
}

// Seconds the command took, or -1 after saying why it failed.
double timed(const std::vector<std::string>& argv) {
  const auto start = Clock::now();
  auto ran = test::run_command(argv, std::chrono::minutes(10));
  if (!ran || ran->status != 0) {
    std::fprintf(stderr, "%s failed: %s\n", argv.front().c_str(),
                 ran ? ran->stderr_text.c_str() : ran.error().message().c_str());
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  auto agent = bench::BenchAgent::start({"/bin/sh"});
  if (!agent) return 1;
  test::TempDir work;
  const PodmanStorage podman{work / "podman-root", work / "podman-run"};
  const auto context = work / "context";
  write_context(context, agent->image());
  const std::vector<std::string> docker{"env",
                                        "DOCKER_BUILDKIT=0",
                                        "DOCKER_HOST=unix://" + agent->socket().string(),
                                        "DOCKER_CONFIG=" + (work / "docker-config").string(),
                                        "docker",
                                        "build",
                                        "--quiet",
                                        "-t",
                                        "bench/built"};
  const auto podman_build =
      podman.podman({"build", "--quiet", "--network", "host", "-t", "bench/built"});
  const auto with = [](std::vector<std::string> argv, std::vector<std::string> tail) {
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
  };
  // podman gets the base image as the agent hands it to its builder after a first build (with
  // a history, which the test image lacks and without which neither builds on it).
  const auto builds = agent->socket().parent_path() / "state" / "builds";
  const auto archive = work / "base.tar";
  if (timed(with(docker, {context.string()})) < 0 ||
      !test::run_checked({"buildah", "--root", (builds / "storage").string(), "--runroot",
                          (builds / "run").string(), "--storage-driver", "overlay", "push",
                          "--quiet", agent->image(),
                          "docker-archive:" + archive.string() + ":" + agent->image()}) ||
      !test::run_checked(podman.podman({"load", "--quiet", "--input", archive.string()}))) {
    std::fprintf(stderr, "handing the base image to podman failed\n");
    return 1;
  }
  std::vector<double> ours_cold, podman_cold, ours_cached, podman_cached;
  for (int round = 0; round < rounds; ++round) {
    ours_cold.push_back(timed(with(docker, {"--no-cache", context.string()})));
    podman_cold.push_back(timed(with(podman_build, {"--no-cache", context.string()})));
    ours_cached.push_back(timed(with(docker, {context.string()})));
    podman_cached.push_back(timed(with(podman_build, {context.string()})));
    for (const auto* figures : {&ours_cold, &podman_cold, &ours_cached, &podman_cached}) {
      if (figures->back() < 0) return 1;
    }
  }
  const double figures[][2] = {{bench::median(ours_cold), bench::median(podman_cold)},
                               {bench::median(ours_cached), bench::median(podman_cached)}};
  std::printf("docker build through the agent vs podman build, %d rounds (medians)\n", rounds);
  std::printf("  %-8s %8s %8s %7s %7s\n", "build", "agent s", "podman s", "ratio", "target");
  const char* labels[] = {"cold", "cached"};
  const double targets[] = {1.5, 2.0};
  for (int i = 0; i < 2; ++i) {
    std::printf("  %-8s %8.2f %8.2f %7.2f %7.2f\n", labels[i], figures[i][0], figures[i][1],
                figures[i][0] / figures[i][1], targets[i]);
  }
  return 0;
}
