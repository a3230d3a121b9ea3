#pragma once

#include <sys/types.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "bench/docker_cli/docker_service.hpp"
#include "common/process.hpp"

namespace tarnel::bench {

// What /proc says of a process at one moment.
struct ProcessFigures {
  long threads = 0;
  long rss_kib = 0;
};
ProcessFigures figures_of(pid_t pid);

// Docker CLI commands left running against a service (open execs, waits, log followers), killed
// together.
class DockerLoad {
 public:
  explicit DockerLoad(const DockerService& docker) : docker_(docker) {}
  ~DockerLoad() { stop(); }

  // False when the command could not be started.
  bool spawn(const std::vector<std::string>& args);
  // Kills every command, then waits until the service has a request slot free again, since it
  // frees them as it notices its clients gone.
  void stop();

 private:
  const DockerService& docker_;
  boost::asio::io_context io_;
  std::vector<common::Child> commands_;
};

}  // namespace tarnel::bench
