/*
 * Runs the Docker CLI against one service by prefixing `env` with that service's DOCKER_HOST and
 * DOCKER_CONFIG. It builds `docker run` argument lists from the service's options and times single
 * commands. A ContainerCleanup, when destroyed, repeatedly lists and force-removes the containers
 * of each service it names.
 */
#include "bench/docker_cli/docker_service.hpp"

#include <chrono>
#include <cstdio>
#include <sstream>

#include "tests/support/run_command.hpp"

namespace tarnel::bench {

using Clock = std::chrono::steady_clock;

common::Result<std::string> DockerService::docker(std::vector<std::string> args) const {
  std::vector<std::string> argv{"env", "DOCKER_HOST=unix://" + socket.string(),
                                "DOCKER_CONFIG=" + config.string(), "docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each CLI command is given up to 120 seconds.
  return test::run_checked(argv, std::chrono::seconds(120));
}

// The service's own options always come between "run" and the caller's image and command.
std::vector<std::string> DockerService::run_args(std::vector<std::string> tail) const {
  std::vector<std::string> args{"run"};
  args.insert(args.end(), run_options.begin(), run_options.end());
  args.insert(args.end(), tail.begin(), tail.end());
  return args;
}

double DockerService::time(const std::vector<std::string>& args) const {
  const auto start = Clock::now();
  auto ran = docker(args);
  if (!ran) {
    std::fprintf(stderr, "%s: docker %s: %s\n", name.c_str(), args.front().c_str(),
                 ran.error().message().c_str());
    return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

ContainerCleanup::~ContainerCleanup() {
  // A removal refused while the service is busy (its clients just killed) is tried again.
  constexpr int attempts = 5;
  for (const auto* service : services) {
    // Each service gets up to five list-then-remove passes; e.g. a first pass that removes three
    // containers is followed by a listing that finds none, which ends the loop.
    for (int attempt = 0; attempt < attempts; ++attempt) {
      auto ids = service->docker({"ps", "-aq"});
      std::vector<std::string> remove{"rm", "-f"};
      std::istringstream lines(ids ? *ids : "");
      for (std::string id; std::getline(lines, id);) remove.push_back(id);
      // Only a listing that succeeded and found no ids ends the loop; a failed listing leaves
      // `ids` empty of ids and is retried.
      if (ids && remove.size() == 2) break;
      if (remove.size() > 2) {
        if (auto removed = service->docker(remove); !removed) {
          std::fprintf(stderr, "%s: %s\n", service->name.c_str(),
                       removed.error().message().c_str());
        }
      }
      // Reaching the fifth pass prints this warning.
      if (attempt + 1 == attempts) {
        std::fprintf(stderr, "%s: containers are left behind\n", service->name.c_str());
      }
    }
  }
}

}  // namespace tarnel::bench
