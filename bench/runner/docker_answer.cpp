/*
 * Polls the Docker CLI against a VM root's socket on a steady clock, timing from the call itself,
 * so the figure includes any wait before the socket exists.
 */
#include "bench/runner/docker_answer.hpp"

#include <thread>

#include "tests/support/run_command.hpp"

namespace tarnel::bench {

double seconds_until_docker_answers(const std::filesystem::path& vm_root,
                                    std::chrono::seconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  const std::string host = "unix://" + (vm_root / "docker.sock").string();
  while (Clock::now() - started < limit) {
    auto answered = test::run_command({"docker", "-H", host, "version"});
    // A command that could not run and one that exited nonzero both count as no answer, so the
    // loop keeps trying until the limit.
    if (answered && answered->status == 0) {
      return std::chrono::duration<double>(Clock::now() - started).count();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

}  // namespace tarnel::bench
