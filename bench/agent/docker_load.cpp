/*
 * Starts Docker CLI commands as children against one service and kills them together; figures_of
 * reads a process's threads and resident size from /proc.
 */
#include "bench/agent/docker_load.hpp"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace tarnel::bench {

ProcessFigures figures_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  ProcessFigures figures;
  for (std::string line; std::getline(status, line);) {
    // 8 and 6 are the prefix lengths; atol skips the spaces and stops at " kB", and a missing line
    // leaves 0.
    if (line.starts_with("Threads:")) figures.threads = std::atol(line.c_str() + 8);
    if (line.starts_with("VmRSS:")) figures.rss_kib = std::atol(line.c_str() + 6);
  }
  return figures;
}

bool DockerLoad::spawn(const std::vector<std::string>& args) {
  common::SpawnOptions options;
  options.argv = {"docker"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = {"DOCKER_HOST=unix://" + docker_.socket.string(),
                 "DOCKER_CONFIG=" + docker_.config.string()};
  options.discard_stdout = true;
  auto command = common::Child::spawn(io_.get_executor(), options);
  if (!command) return false;
  commands_.push_back(std::move(*command));
  return true;
}

void DockerLoad::stop() {
  if (commands_.empty()) return;
  for (auto& command : commands_) command.kill();
  commands_.clear();
  // The context runs for one second to handle the killed children; then `docker ps -q` is tried
  // every 250 ms, up to 40 times, until it succeeds.
  io_.run_for(std::chrono::seconds(1));
  for (int tries = 0; tries < 40 && !docker_.docker({"ps", "-q"}); ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

}  // namespace tarnel::bench
