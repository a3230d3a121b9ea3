#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "nlohmann/json.hpp"
#include "tests/support/containerd_fixture.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/http_exchange.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {

// A running tarnel-agent in the network namespace of a test containerd, with its own socket and
// state directory; stopped with SIGTERM when the object goes away.
class AgentProcess {
 public:
  static common::Result<std::unique_ptr<AgentProcess>> start(const ContainerdFixture& containerd,
                                                             std::filesystem::path socket = {});

  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& log_file() const { return daemon_->log_file(); }
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(10)) { daemon_->stop(grace); }

 private:
  AgentProcess() = default;

  TempDir dir_;
  std::filesystem::path socket_;
  std::filesystem::path root_;
  std::unique_ptr<DaemonProcess> daemon_;
};

// Sends `request` (raw HTTP bytes) on a new connection and reads the whole reply.
HttpReply http_exchange(const std::filesystem::path& socket, const std::string& request);

// POSTs one request line and splits the answer into its events.
std::vector<nlohmann::json> rpc_events(const std::filesystem::path& socket,
                                       const nlohmann::json& request);

// The data of the answer's result event; fails the test on anything else.
nlohmann::json rpc_result(const std::filesystem::path& socket, const std::string& method,
                          const nlohmann::json& params = nullptr);

// The message of the answer's error event; fails the test on anything else.
std::string rpc_error(const std::filesystem::path& socket, const std::string& method,
                      const nlohmann::json& params = nullptr);

}  // namespace tarnel::test
