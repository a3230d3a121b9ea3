#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/process.hpp"
#include "tests/support/http_exchange.hpp"

namespace tarnel::test {

// The Docker CLI pointed at an agent socket, with a configuration directory of its own.
class DockerCli {
 public:
  DockerCli(std::filesystem::path socket, std::filesystem::path config)
      : socket_(std::move(socket)), config_(std::move(config)) {}

  // Runs `docker <args>`; a run that could not start or hung fails the test and is empty.
  common::CompletedProcess run(std::vector<std::string> args) const;
  // The same, expecting success: its stdout, with the command and stderr in the failure.
  std::string ok(std::vector<std::string> args) const;

 private:
  std::filesystem::path socket_;
  std::filesystem::path config_;
};

// One raw HTTP exchange on a new connection to `socket`.
HttpReply docker_http(const std::filesystem::path& socket, const std::string& request);

}  // namespace tarnel::test
