#include "bench/docker_cli/podman_service.hpp"

#include <sys/mount.h>

#include <cstdio>
#include <fstream>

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
  // podman's mounts of its storage outlive its processes, and it may stack more than one.
  while (::umount2((storage_ / "overlay").c_str(), MNT_DETACH) == 0) {
  }
}

}  // namespace tarnel::bench
