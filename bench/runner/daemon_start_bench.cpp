// tarneld's start and stop as a Docker user meets them: from starting the daemon to the first
// `docker version` answered through docker.sock, on a fresh VM root (the first start extracts the
// disk and provisions the guest) and on the same root again; and from SIGTERM to the daemon's
// exit, with no containers and with five running. The cold start is the baseline of the warm
// ones, the idle stop that of the stop with containers; the warm start is also set against its
// goal of 3 s. Needs root.
//
//   bench_daemon_start [WARM_STARTS]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/runner/docker_answer.hpp"
#include "tests/e2e/tarneld_process.hpp"
#include "tests/integration/virtualization/guest_shell.hpp"
#include "tests/support/oci_layout.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"
#include "virtualization/linux/sandbox_names.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnel;
using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Bench {
  test::TempDir work;
  fs::path root = work / "vms";
  int runs = 0;

  // Seconds from the daemon's start to the first `docker version` answered, or -1.
  double start(std::unique_ptr<test::TarneldProcess>& daemon) {
    daemon = std::make_unique<test::TarneldProcess>(
        root, work / ("tarneld-" + std::to_string(++runs) + ".log"));
    const double answered = bench::seconds_until_docker_answers(root);
    if (answered < 0) std::fprintf(stderr, "no answer:\n%s\n", daemon->log().c_str());
    return answered;
  }

  // Seconds from SIGTERM to the daemon's exit, or -1 when it does not exit with status 0.
  static double stop(std::unique_ptr<test::TarneldProcess>& daemon) {
    auto signalled = Clock::now();
    daemon->signal(SIGTERM);
    auto status = daemon->wait_exit(std::chrono::seconds(120));
    double took = since(signalled);
    daemon.reset();
    return status == 0 ? took : -1;
  }

  std::string tarnel(std::vector<std::string> args) {
    args.insert(args.begin(), {TARNEL_PATH, "--vm-root", root.string()});
    auto done = test::run_command(std::move(args));
    if (done && done->status == 0) return done->stdout_text;
    std::fprintf(stderr, "tarnel: %s\n",
                 done ? done->stderr_text.c_str() : done.error().message().c_str());
    return "failed";
  }

  // Five busybox containers sleeping, the image put straight into the guest's containerd.
  bool run_five_containers() {
    auto archive = work / "busybox.tar";
    if (!test::write_docker_archive(archive, test::busybox_image(), "busybox:latest")) return false;
    auto id = vz::linux_sandbox::sandbox_names(root / "alpine").id;
    auto pid = test::guest_pid(id);
    std::ifstream file(archive, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(file), {}};
    auto imported = test::run_command({"nsenter", "-t", pid, "-m", "-u", "-i", "-n", "-p", "-C",
                                       "--", "ctr", "-n", "tarnel", "images", "import", "-"},
                                      std::chrono::seconds(120), bytes);
    if (!imported || imported->status != 0) {
      std::fprintf(stderr, "import: %s\n", imported ? imported->stderr_text.c_str() : "failed");
      return false;
    }
    for (int i = 0; i < 5; ++i) {
      if (tarnel({"container", "run", "docker.io/library/busybox:latest", "sleep", "100000"}) ==
          "failed") {
        return false;
      }
    }
    return true;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "needs root: tarneld runs its VM as a sandbox\n");
    return 1;
  }
  const int warm_starts = argc > 1 ? std::atoi(argv[1]) : 3;
  ::setenv("NO_COLOR", "1", 1);
  Bench bench;
  std::unique_ptr<test::TarneldProcess> daemon;

  const double cold = bench.start(daemon);
  const double idle_stop = Bench::stop(daemon);
  std::printf("cold start (extract, provision, boot) to docker version: %.2f s\n", cold);
  std::printf("stop, no containers:                                  %.2f s\n", idle_stop);

  double best = 1e9, total = 0;
  for (int i = 0; i < warm_starts; ++i) {
    double warm = bench.start(daemon);
    std::printf("warm start %d to docker version:                       %.2f s\n", i + 1, warm);
    total += warm;
    best = std::min(best, warm);
    if (i + 1 < warm_starts) Bench::stop(daemon);
  }
  const double mean = total / warm_starts;
  std::printf("warm start mean %.2f s, best %.2f s: %.2fx the cold start, %.2fx the 3 s goal\n",
              mean, best, mean / cold, mean / 3.0);

  if (!bench.run_five_containers()) {
    std::fprintf(stderr, "could not start five containers\n");
    return 1;
  }
  std::printf("containers running:\n%s", bench.tarnel({"container", "ls"}).c_str());
  const double busy_stop = Bench::stop(daemon);
  std::printf(
      "stop, five running containers:                        %.2f s (%.2fx the idle stop)\n",
      busy_stop, busy_stop / idle_stop);
  return 0;
}
