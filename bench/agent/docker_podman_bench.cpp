// The Docker CLI against the agent's socket and against podman's Docker-API service, the same
// commands in alternating rounds of one run: `docker ps` with 10 running containers, `docker
// run --rm <busybox> true` and `docker version`. Target: at most podman's time for each.
//
//   bench_docker_podman [ROUNDS]
//
// podman runs with a storage of its own under a temporary directory, with the resource limits
// these machines allow (CONTAINERS_CONF) and `--network none`, since its networking is not set
// up here; the agent's containers join its bridge network, as they always do.
#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/containerd_fixture.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int running_containers = 10;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One Docker API service and the CLI pointed at it.
struct Service {
  std::string name;
  fs::path socket;
  fs::path config;
  std::vector<std::string> run_options;  // what `docker run` needs on this service

  common::Result<std::string> docker(std::vector<std::string> args) const {
    std::vector<std::string> argv{"env", "DOCKER_HOST=unix://" + socket.string(),
                                  "DOCKER_CONFIG=" + config.string(), "docker"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::run_checked(argv, std::chrono::seconds(120));
  }

  std::vector<std::string> run_args(std::vector<std::string> tail) const {
    std::vector<std::string> args{"run"};
    args.insert(args.end(), run_options.begin(), run_options.end());
    args.insert(args.end(), tail.begin(), tail.end());
    return args;
  }

  // Seconds one command takes, or -1 when it failed.
  double time(const std::vector<std::string>& args) const {
    const auto start = Clock::now();
    auto ran = docker(args);
    if (!ran) {
      std::fprintf(stderr, "%s: docker %s: %s\n", name.c_str(), args.front().c_str(),
                   ran.error().message().c_str());
      return -1;
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// podman's mounts of its storage, which outlive its processes (it may stack more than one).
struct PodmanStorage {
  fs::path root;
  ~PodmanStorage() {
    while (::umount2((root / "overlay").c_str(), MNT_DETACH) == 0) {
    }
  }
};

// Removes every container of the services when the run ends, however it ends: podman's would
// outlive its service.
struct ContainerCleanup {
  const std::vector<const Service*>& services;
  ~ContainerCleanup() {
    for (const auto* service : services) {
      auto ids = service->docker({"ps", "-aq"});
      std::vector<std::string> remove{"rm", "-f"};
      std::istringstream lines(ids ? *ids : "");
      for (std::string id; std::getline(lines, id);) remove.push_back(id);
      if (remove.size() > 2) (void)service->docker(remove);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  test::TempDir work;
  const auto layout = work / "layout";
  const auto archive = work / "busybox.tar";
  if (!test::write_oci_layout(layout, test::busybox_image({"/bin/sh"})) ||
      !test::run_checked({"skopeo", "--insecure-policy", "copy",
                          "oci:" + layout.string() + ":latest",
                          "docker-archive:" + archive.string() + ":bench/busybox:latest"})) {
    std::fprintf(stderr, "making the image failed\n");
    return 1;
  }

  auto containerd = test::ContainerdFixture::start();
  if (!containerd) return std::fprintf(stderr, "%s\n", containerd.error().message().c_str()), 1;
  const Service agent_service{"agent", work / "agent.sock", work / "docker-config", {"--rm"}};
  auto agent = test::DaemonProcess::start(
      {"nsenter", "--net=/run/netns/" + (*containerd)->netns(), TARNEL_AGENT_PATH, "--socket",
       agent_service.socket.string(), "--containerd", (*containerd)->socket().string(), "--root",
       (work / "state").string(), "--cni-dir", "/usr/lib/cni", "--cni-state",
       (work / "cni").string()},
      work / "agent.log", "Tarnel guest agent ready");
  if (!agent) return std::fprintf(stderr, "%s\n", agent.error().message().c_str()), 1;

  const auto conf = work / "containers.conf";
  std::ofstream(conf) << "[containers]\ndefault_ulimits = [\"nofile=20000:20000\", "
                         "\"nproc=32768:32768\"]\n";
  PodmanStorage storage{work / "podman-root"};
  const Service podman_service{
      "podman", work / "podman.sock", work / "docker-config", {"--rm", "--network", "none"}};
  auto podman = test::DaemonProcess::start(
      {"env", "CONTAINERS_CONF=" + conf.string(), "podman", "--root", storage.root.string(),
       "--runroot", (work / "podman-run").string(), "--log-level", "info", "system", "service",
       "--time", "0", "unix://" + podman_service.socket.string()},
      work / "podman.log", "API service listening");
  if (!podman) return std::fprintf(stderr, "%s\n", podman.error().message().c_str()), 1;

  const std::vector<const Service*> services{&agent_service, &podman_service};
  const ContainerCleanup cleanup{services};
  for (const auto* service : services) {
    auto loaded = service->docker({"load", "-i", archive.string()});
    if (!loaded) {
      std::fprintf(stderr, "%s: load: %s\n", service->name.c_str(),
                   loaded.error().message().c_str());
      return 1;
    }
    for (int i = 0; i < running_containers; ++i) {
      auto args = service->run_args({"-d", "bench/busybox", "sleep", "1000"});
      args.erase(std::find(args.begin(), args.end(), "--rm"));
      if (auto started = service->docker(args); !started) {
        std::fprintf(stderr, "%s: run -d: %s\n", service->name.c_str(),
                     started.error().message().c_str());
        return 1;
      }
    }
  }

  struct Command {
    const char* label;
    std::function<std::vector<std::string>(const Service&)> args;
    std::vector<double> agent, podman;
  };
  std::vector<Command> commands{
      {"docker ps (10 containers)",
       [](const Service&) { return std::vector<std::string>{"ps"}; },
       {},
       {}},
      {"docker run --rm busybox true",
       [](const Service& s) {
         return s.run_args({"bench/busybox", "true"});
       },
       {},
       {}},
      {"docker version",
       [](const Service&) { return std::vector<std::string>{"version"}; },
       {},
       {}},
  };
  for (int round = 0; round < rounds; ++round) {
    for (auto& command : commands) {
      // Alternate who goes first, so that neither always meets a warm cache.
      const bool agent_first = round % 2 == 0;
      for (int turn = 0; turn < 2; ++turn) {
        const bool agent_turn = (turn == 0) == agent_first;
        const auto& service = agent_turn ? agent_service : podman_service;
        const double seconds = service.time(command.args(service));
        if (seconds < 0) return 1;
        (agent_turn ? command.agent : command.podman).push_back(seconds);
      }
    }
  }

  std::printf(
      "Docker CLI on the agent's socket vs podman's Docker API service, %d rounds "
      "(medians)\n",
      rounds);
  std::printf("  %-32s %10s %10s %8s\n", "command", "agent s", "podman s", "ratio");
  for (const auto& command : commands) {
    const double a = median(command.agent), p = median(command.podman);
    std::printf("  %-32s %10.3f %10.3f %8.2f\n", command.label, a, p, a / p);
  }
  std::printf("  target: ratio <= 1.00 for each\n");
  return 0;
}
