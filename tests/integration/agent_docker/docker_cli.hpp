#pragma once

#include <string>
#include <vector>

#include "tests/integration/agent_containers/container_suite.hpp"

namespace tarnel::test {

struct DockerOutcome {
  int status = -1;
  std::string out;
  std::string err;
};

// The Docker CLI pointed at the suite's agent, with a configuration of its own: its command
// line, and the outcome of running it with `input`.
std::vector<std::string> docker_command(std::vector<std::string> args);
DockerOutcome docker(std::vector<std::string> args, std::string input = {});
// Runs `args` and expects success; its standard output.
std::string ok(std::vector<std::string> args);

}  // namespace tarnel::test
