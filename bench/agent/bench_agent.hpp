#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "tests/support/containerd_fixture.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::bench {

// A containerd in a namespace of its own with a busybox image whose command is `command`, and
// the agent running against it with Debian's CNI plugins, as the agent benchmarks use them.
class BenchAgent {
 public:
  // Null after printing why it could not be set up.
  static std::unique_ptr<BenchAgent> start(const std::vector<std::string>& command);

  const std::string& image() const { return image_; }
  const std::filesystem::path& socket() const { return socket_; }
  const test::ContainerdFixture& containerd() const { return *containerd_; }
  pid_t agent_pid() const { return agent_->pid(); }

  // The data of the call's result event, or null (after printing the answer) when it failed.
  nlohmann::json rpc(const std::string& method, const nlohmann::json& params) const;

 private:
  BenchAgent() = default;
  test::TempDir work_;
  std::unique_ptr<test::ContainerdFixture> containerd_;
  std::string image_;
  std::filesystem::path socket_;
  std::unique_ptr<test::DaemonProcess> agent_;
};

double median(std::vector<double> values);

// A memory figure of /proc/<pid>/status (`key` as "VmRSS:" or "VmHWM:"), in KiB; 0 when absent.
long status_kib(pid_t pid, const std::string& key);

}  // namespace tarnel::bench
