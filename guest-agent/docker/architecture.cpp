/*
 * Translates the kernel's machine name from uname into Docker's naming, and gives "unknown" when
 * uname itself fails.
 */
#include "guest-agent/docker/architecture.hpp"

#include <sys/utsname.h>

#include <string_view>

namespace tarnel::agent::docker {

std::string docker_architecture() {
  utsname names{};
  if (::uname(&names) != 0) return "unknown";
  const std::string_view machine = names.machine;
  if (machine == "aarch64" || machine == "arm64") return "arm64";
  if (machine == "x86_64") return "amd64";
  return std::string(machine);
}

}  // namespace tarnel::agent::docker
