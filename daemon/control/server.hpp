#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <filesystem>
#include <memory>

#include "api/metrics.hpp"
#include "common/error.hpp"
#include "common/task.hpp"
#include "daemon/control/watch.hpp"
#include "daemon/runtime/runtime.hpp"

namespace tarnel::daemon::control {

// Open control connections at a time.
inline constexpr std::size_t max_connections = 32;
// Runtime calls running at a time, over all connections.
inline constexpr std::size_t max_running_requests = 8;

// The control socket `tarneld.sock` in the VM root: one request per connection, answered with
// a bare line (vm.metrics, refusals) or a stream of events from the runtime.
class Server {
 public:
  // Replaces a stale socket left by an earlier run, never any other kind of file. Without a
  // runtime every runtime method is answered as unavailable.
  static common::Result<std::unique_ptr<Server>> bind(const boost::asio::any_io_executor& executor,
                                                      const std::filesystem::path& vm_root,
                                                      Watch<api::Metrics> metrics,
                                                      std::shared_ptr<Runtime> runtime);

  // Keeps the runtime monitor running as long as the server.
  void keep_monitor(common::Task monitor) { monitor_ = std::move(monitor); }

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops accepting, abandons every running call and removes the socket file.
  ~Server();

  const std::filesystem::path& path() const { return path_; }

 private:
  Server(std::filesystem::path path, common::Task accept)
      : path_(std::move(path)), accept_(std::move(accept)) {}

  std::filesystem::path path_;
  common::Task accept_;
  common::Task monitor_;
};

}  // namespace tarnel::daemon::control
