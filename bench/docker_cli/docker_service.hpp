#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarnel::bench {

// A Docker API service and the Docker CLI pointed at it.
struct DockerService {
  std::string name;
  std::filesystem::path socket;
  std::filesystem::path config;          // the CLI's configuration directory
  std::vector<std::string> run_options;  // what `docker run` needs on this service

  // The command's output, or its failure with what the CLI said.
  common::Result<std::string> docker(std::vector<std::string> args) const;
  // `docker run` with this service's options and then `tail`.
  std::vector<std::string> run_args(std::vector<std::string> tail) const;
  // Seconds one command takes, or -1 (after saying why) when it failed.
  double time(const std::vector<std::string>& args) const;
};

// Removes every container of the services when dropped, however a run ends: podman's would
// outlive its service.
struct ContainerCleanup {
  std::vector<const DockerService*> services;
  ~ContainerCleanup();
};

}  // namespace tarnel::bench
