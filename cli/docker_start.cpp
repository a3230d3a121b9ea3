/*
 * Spawns the Docker CLI and, on failure, prefixes the error with the install message, using the OS
 * error's text when there is one.
 */
#include "cli/docker_start.hpp"

#include <string>

#include "api/build.hpp"

namespace tarnel::cli {

common::Result<common::Child> start_docker(const boost::asio::any_io_executor& executor,
                                           const common::SpawnOptions& options) {
  auto child = common::Child::spawn(executor, options);
  if (child) return child;
  const auto& error = child.error();
  return common::fail(std::string(api::docker_install_message) + ": " +
                      (error.os_error() ? error.os_error().message() : error.message()));
}

}  // namespace tarnel::cli
