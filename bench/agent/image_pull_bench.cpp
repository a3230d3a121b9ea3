// Pulling and unpacking a multi-layer image from a loopback registry: `docker pull` through the
// agent's /images/create against containerd's own client (`ctr images pull --plain-http`)
// pulling the same image into another namespace of the same containerd in the same run. Target:
// at most ctr's time, and a peak memory of the pull that does not grow with the image (the same
// for a small and a large image, within a few MiB).
//
//   bench_image_pull [ROUNDS] [LARGE_MIB]
//
// The memory is read off the agent's pull run alone in a child process of its own (this
// program with "pull"), so that its peak resident set is the pull's alone; the child's processor
// time (user and system) is printed beside ctr's, since on a busy machine that is where a slower
// pull shows first.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/docker_cli/docker_service.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/engine.hpp"
#include "guest-agent/images/image_methods.hpp"
#include "guest-agent/images/transfer_memory.hpp"
#include "tests/support/containerd_fixture.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/registry_fixture.hpp"
#include "tests/support/temp_dir.hpp"

extern char** environ;

namespace {

using namespace tarnel;
using Clock = std::chrono::steady_clock;

struct Measured {
  double seconds = -1;
  double cpu_seconds = -1;  // the client's own, user and system
  long peak_kib = -1;
};

double seconds_of(const timeval& time) { return time.tv_sec + time.tv_usec / 1e6; }

// Runs argv to completion, timing it and reading its peak resident set.
Measured run_measured(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  // Progress output would only slow the pulls down and clutter the report.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    return {};
  }
  return {std::chrono::duration<double>(Clock::now() - start).count(),
          seconds_of(usage.ru_utime) + seconds_of(usage.ru_stime), usage.ru_maxrss};
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// An image of four layers of incompressible data, `total_mib` in all.
test::LayoutImage random_image(std::uint64_t total_mib) {
  test::LayoutImage image;
  for (int layer = 0; layer < 4; ++layer) {
    image.layers.push_back({test::LayerEntry::directory("data"),
                            test::LayerEntry::random_file("data/layer-" + std::to_string(layer),
                                                          total_mib * 1024 * 1024 / 4)});
  }
  image.config = {{"Cmd", {"/bin/true"}}};
  return image;
}

int pull_child(const char* socket, const char* ns, const char* reference) {
  // As the agent does at start-up.
  agent::images::keep_transfer_memory();
  auto client = agent::containerd::Client::connect(socket, ns);
  if (!client) return std::fprintf(stderr, "%s\n", client.error().message().c_str()), 1;
  auto pulled = agent::images::image_pull(*client, reference, [](std::string) {});
  if (!pulled) return std::fprintf(stderr, "%s\n", pulled.error().message().c_str()), 1;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "pull") return pull_child(argv[2], argv[3], argv[4]);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const std::uint64_t large_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 320;
  const std::uint64_t small_mib = 32;

  // Each namespace has to fetch its own copy, as on a machine where only one client pulls.
  auto containerd = test::ContainerdFixture::start(
      "[plugins.\"io.containerd.metadata.v1.bolt\"]\n  content_sharing_policy = \"isolated\"\n");
  auto registry = test::RegistryFixture::start();
  if (!containerd || !registry) {
    std::fprintf(stderr, "set-up failed: %s\n",
                 (!containerd ? containerd.error() : registry.error()).message().c_str());
    return 1;
  }
  test::TempDir layouts;
  for (auto [name, mib] : {std::pair{"small", small_mib}, std::pair{"large", large_mib}}) {
    const auto dir = layouts / name;
    if (auto made = test::write_oci_layout(dir, random_image(mib)); !made) {
      return std::fprintf(stderr, "%s\n", made.error().message().c_str()), 1;
    }
    if (auto pushed = (*registry)->push(dir, "latest", std::string("bench/") + name + ":1");
        !pushed) {
      return std::fprintf(stderr, "%s\n", pushed.error().message().c_str()), 1;
    }
  }
  const auto socket = (*containerd)->socket().string();
  // The agent in this network namespace, where the registry's loopback address is.
  test::TempDir work;
  const bench::DockerService agent{"agent", work / "agent.sock", work / "docker-config", {}};
  auto agent_process = test::DaemonProcess::start(
      {TARNEL_AGENT_PATH, "--socket", agent.socket.string(), "--containerd", socket, "--root",
       (work / "state").string(), "--cni-dir", "/usr/lib/cni", "--cni-state",
       (work / "cni").string()},
      work / "agent.log", "Tarnel guest agent ready");
  if (!agent_process) {
    return std::fprintf(stderr, "agent: %s\n", agent_process.error().message().c_str()), 1;
  }
  const auto program = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto reference = [&](const char* name) {
    return (*registry)->host() + "/bench/" + name + ":1";
  };
  const auto forget = [&](const std::string& ns, const std::string& image) {
    (void)(*containerd)->ctr(ns, {"images", "remove", "--sync", image});
  };

  std::vector<double> docker_seconds, ctr_seconds;
  long small_peak = 0, large_peak = 0;
  for (int round = 0; round < rounds; ++round) {
    const auto child_ns = "bench-agent-" + std::to_string(round);
    const auto ctr_ns = "bench-ctr-" + std::to_string(round);
    // Alternate who goes first, so that neither always meets a warm page cache.
    const auto run_docker = [&] {
      docker_seconds.push_back(agent.time({"pull", reference("large")}));
    };
    const auto run_ctr = [&] {
      auto measured = run_measured({"ctr", "--address", socket, "--namespace", ctr_ns, "images",
                                    "pull", "--plain-http", reference("large")});
      ctr_seconds.push_back(measured.seconds);
      std::printf("round %d: ctr %.2f s (client CPU %.2f s)\n", round, measured.seconds,
                  measured.cpu_seconds);
    };
    if (round % 2 == 0)
      run_docker(), run_ctr();
    else
      run_ctr(), run_docker();
    std::printf("round %d: docker pull %.2f s\n", round, docker_seconds.back());
    for (auto [name, peak] : {std::pair{"large", &large_peak}, std::pair{"small", &small_peak}}) {
      auto measured = run_measured({program, "pull", socket, child_ns, reference(name)});
      *peak = std::max(*peak, measured.peak_kib);
      std::printf("round %d: pull of %s alone %.2f s (client CPU %.2f s)\n", round, name,
                  measured.seconds, measured.cpu_seconds);
    }
    forget(std::string(agent::containerd_namespace), reference("large"));
    forget(child_ns, reference("large"));
    forget(child_ns, reference("small"));
    forget(ctr_ns, reference("large"));
  }
  if (std::count(docker_seconds.begin(), docker_seconds.end(), -1.0) +
          std::count(ctr_seconds.begin(), ctr_seconds.end(), -1.0) >
      0) {
    return 1;
  }
  const double ratio = median(docker_seconds) / median(ctr_seconds);
  std::printf("image of %llu MiB in 4 layers, %d rounds\n",
              static_cast<unsigned long long>(large_mib), rounds);
  std::printf("docker pull median %.2f s, ctr pull median %.2f s, ratio %.3f (target <= 1.0)\n",
              median(docker_seconds), median(ctr_seconds), ratio);
  std::printf("agent peak memory: %ld KiB for %llu MiB, %ld KiB for %llu MiB (target: no growth)\n",
              large_peak, static_cast<unsigned long long>(large_mib), small_peak,
              static_cast<unsigned long long>(small_mib));
  return 0;
}
