/*
 * Times three Docker CLI commands against our service and a podman service side by side. It writes
 * a busybox image archive, loads it into both services and starts detached sleeping containers in
 * each, with a ContainerCleanup removing them on every return path. Each round then runs every
 * command once per service in alternating order, and the medians are printed with our time divided
 * by podman's. Any failing step prints why and returns false.
 */
#include "bench/docker_cli/podman_comparison.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/oci_layout.hpp"

namespace tarnel::bench {
namespace {

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values[values.size() / 2];
}

bool prepare(const DockerService& service, const std::filesystem::path& archive) {
  if (auto loaded = service.docker({"load", "-i", archive.string()}); !loaded) {
    std::fprintf(stderr, "%s: load: %s\n", service.name.c_str(), loaded.error().message().c_str());
    return false;
  }
  for (int i = 0; i < running_containers; ++i) {
    auto args = service.run_args({"-d", "bench/busybox", "sleep", "1000"});
    // Every "--rm" is erased from the service's run options, so these containers stay until
    // ContainerCleanup force-removes them.
    std::erase(args, "--rm");
    if (auto started = service.docker(args); !started) {
      std::fprintf(stderr, "%s: run -d: %s\n", service.name.c_str(),
                   started.error().message().c_str());
      return false;
    }
  }
  return true;
}

struct Command {
  const char* label;
  std::function<std::vector<std::string>(const DockerService&)> args;
  std::vector<double> ours, podman;
};

}  // namespace

bool compare_with_podman(const DockerService& ours, const DockerService& podman,
                         const std::filesystem::path& work, int rounds) {
  const auto archive = work / "bench-busybox.tar";
  if (auto written = test::write_docker_archive(archive, test::busybox_image({"/bin/sh"}),
                                                "bench/busybox:latest");
      !written) {
    std::fprintf(stderr, "making the image failed: %s\n", written.error().message().c_str());
    return false;
  }
  // Declared before prepare, so containers started by a prepare that fails partway are still
  // removed.
  const ContainerCleanup cleanup{{&ours, &podman}};
  if (!prepare(ours, archive) || !prepare(podman, archive)) return false;

  std::vector<Command> commands{
      {"docker ps (10 containers)",
       [](const DockerService&) { return std::vector<std::string>{"ps"}; },
       {},
       {}},
      {"docker run --rm busybox true",
       [](const DockerService& s) {
         return s.run_args({"bench/busybox", "true"});
       },
       {},
       {}},
      {"docker version",
       [](const DockerService&) { return std::vector<std::string>{"version"}; },
       {},
       {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (auto& command : commands) {
      // Alternate who goes first, so that neither always meets a warm cache.
      const bool ours_first = round % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        // Turn 0 goes to ours when ours_first; in round 1, for example, podman runs first and ours
        // second.
        const bool ours_turn = (turn == 0) == ours_first;
        const auto& service = ours_turn ? ours : podman;
        const double seconds = service.time(command.args(service));
        if (seconds < 0) return false;
        (ours_turn ? command.ours : command.podman).push_back(seconds);
      }
    }
  }

  std::printf("  %-32s %10s %10s %8s\n", "command", (ours.name + " s").c_str(), "podman s",
              "ratio");
  for (const auto& command : commands) {
    const double a = median(command.ours), p = median(command.podman);
    // The ratio is ours over podman, so above 1 means ours is slower: 0.300 s against 0.200 s
    // prints 1.50.
    std::printf("  %-32s %10.3f %10.3f %8.2f\n", command.label, a, p, a / p);
  }
  return true;
}

}  // namespace tarnel::bench
