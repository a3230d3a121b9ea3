#pragma once

#include <filesystem>
#include <memory>

#include "bench/docker_cli/docker_service.hpp"
#include "tests/support/daemon_process.hpp"

namespace tarnel::bench {

// podman's Docker API service with a storage of its own under `work`, the resource limits
// these machines allow (CONTAINERS_CONF) and `--network none`, since podman's networking is not
// set up here.
class PodmanService {
 public:
  // Null after saying why it could not start.
  static std::unique_ptr<PodmanService> start(const std::filesystem::path& work);
  PodmanService(const PodmanService&) = delete;
  PodmanService& operator=(const PodmanService&) = delete;
  ~PodmanService();

  const DockerService& service() const { return service_; }

 private:
  PodmanService() = default;

  DockerService service_;
  std::filesystem::path storage_;
  std::unique_ptr<test::DaemonProcess> process_;
};

}  // namespace tarnel::bench
