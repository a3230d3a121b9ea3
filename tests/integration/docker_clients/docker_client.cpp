/*
 * Runs the Docker CLI and raw HTTP against an agent socket for the client tests. DockerCli::run
 * calls docker through env, with DOCKER_HOST set to the socket and DOCKER_CONFIG set to the
 * object's own directory, so no outside CLI configuration is read. ok adds the exit-status check
 * on top of run. docker_http opens a new Unix connection and hands it to http_exchange.
 */
#include "tests/integration/docker_clients/docker_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "tests/support/run_command.hpp"

namespace tarnel::test {

common::CompletedProcess DockerCli::run(std::vector<std::string> args) const {
  std::vector<std::string> argv{"env", "DOCKER_HOST=unix://" + socket_.string(),
                                "DOCKER_CONFIG=" + config_.string(), "docker"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run_command(argv, std::chrono::seconds(120));
  if (!ran) {
    ADD_FAILURE() << "docker " << args.front() << ": " << ran.error().message();
    // Status -1 with empty outputs, so a following ok also fails its status check.
    return {-1, {}, {}};
  }
  return *ran;
}

std::string DockerCli::ok(std::vector<std::string> args) const {
  auto ran = run(args);
  std::string command = "docker";
  // Rebuilds the command line for the failure message only.
  for (const auto& arg : args) command += " " + arg;
  EXPECT_EQ(ran.status, 0) << command << "\n" << ran.stderr_text;
  return ran.stdout_text;
}

HttpReply docker_http(const std::filesystem::path& socket, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::local::stream_protocol::socket connection(io);
  connection.connect(socket.string());
  return http_exchange(connection, request);
}

}  // namespace tarnel::test
