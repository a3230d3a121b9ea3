#pragma once

#include <chrono>
#include <filesystem>

namespace tarnel::bench {

// Seconds until the Docker CLI's `docker version` is answered through `<vm_root>/docker.sock`,
// asking every 20 ms; -1 when it is not answered within `limit`.
double seconds_until_docker_answers(const std::filesystem::path& vm_root,
                                    std::chrono::seconds limit = std::chrono::seconds(600));

}  // namespace tarnel::bench
