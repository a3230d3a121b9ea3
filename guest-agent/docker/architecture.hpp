#pragma once

#include <string>

namespace tarnel::agent::docker {

// The guest's architecture as Docker names it: "arm64" on aarch64, "amd64" on x86-64, else the
// kernel's own name. Clients compare it with the platforms they ask for, so it must be the real
// one.
std::string docker_architecture();

}  // namespace tarnel::agent::docker
