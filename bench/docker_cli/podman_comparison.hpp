#pragma once

#include <filesystem>

#include "bench/docker_cli/docker_service.hpp"

namespace tarnel::bench {

// Containers each service keeps running while `docker ps` is timed.
constexpr int running_containers = 10;

// The Docker CLI on `ours` against podman's service, the same commands in alternating rounds of
// one run: `docker ps` with 10 running containers, `docker run --rm <busybox> true` and `docker
// version`. First makes the image bench/busybox:latest under `work` and loads it into both.
// Prints the table of medians; false, after saying why, when a step failed.
bool compare_with_podman(const DockerService& ours, const DockerService& podman,
                         const std::filesystem::path& work, int rounds);

}  // namespace tarnel::bench
