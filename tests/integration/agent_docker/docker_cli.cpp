/*
 * Runs the Docker CLI against the suite's agent socket. docker_command builds an env-prefixed
 * argv, docker runs it with a 60-second limit and optional input, and ok also expects success.
 */
#include "tests/integration/agent_docker/docker_cli.hpp"

#include <gtest/gtest.h>

#include "tests/support/run_command.hpp"

namespace tarnel::test {

std::vector<std::string> docker_command(std::vector<std::string> args) {
  // The config directory sits beside the socket, so the CLI reads no user-level Docker
  // configuration.
  const auto config = ContainerSuite::socket().parent_path() / "docker-config";
  std::vector<std::string> argv{"env", "DOCKER_HOST=unix://" + ContainerSuite::socket().string(),
                                "DOCKER_CONFIG=" + config.string(), "docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

DockerOutcome docker(std::vector<std::string> args, std::string input) {
  auto ran =
      run_command(docker_command(std::move(args)), std::chrono::seconds(60), std::move(input));
  if (!ran) return DockerOutcome{-1, "", ran.error().message()};
  return DockerOutcome{ran->status, ran->stdout_text, ran->stderr_text};
}

std::string ok(std::vector<std::string> args) {
  const DockerOutcome outcome = docker(args);
  // On failure, the first argument, usually the subcommand, labels the error text.
  EXPECT_EQ(outcome.status, 0) << args.front() << ": " << outcome.err;
  return outcome.out;
}

}  // namespace tarnel::test
