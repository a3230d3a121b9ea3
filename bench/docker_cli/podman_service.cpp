#include "bench/docker_cli/podman_service.hpp"

#include <sys/mount.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace tarnel::bench {

std::unique_ptr<PodmanService> PodmanService::start(const std::filesystem::path& work) {
  std::unique_ptr<PodmanService> podman(new PodmanService());
  podman->service_ = DockerService{
      "podman", work / "podman.sock", work / "podman-docker-config", {"--rm", "--network", "none"}};
  podman->storage_ = work / "podman-root";
  const auto conf = work / "containers.conf";
  std::ofstream(conf) << "[containers]\ndefault_ulimits = [\"nofile=20000:20000\", "
                         "\"nproc=32768:32768\"]\n";
  auto process = test::DaemonProcess::start(
      {"env", "CONTAINERS_CONF=" + conf.string(), "podman", "--root", podman->storage_.string(),
       "--runroot", (work / "podman-run").string(), "--log-level", "info", "system", "service",
       "--time", "0", "unix://" + podman->service_.socket.string()},
      work / "podman.log", "API service listening");
  if (!process) {
    std::fprintf(stderr, "podman: %s\n", process.error().message().c_str());
    return nullptr;
  }
  podman->process_ = std::move(*process);
  return podman;
}

PodmanService::~PodmanService() {
  process_.reset();
  // podman's mounts of its storage outlive its processes, it may stack more than one, and the
  // cleanup programs its containers' monitors start may mount it again after the service has
  // gone: unmount for a while, not once.
  const auto overlay = storage_ / "overlay";
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    while (::umount2(overlay.c_str(), MNT_DETACH) == 0) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace tarnel::bench
