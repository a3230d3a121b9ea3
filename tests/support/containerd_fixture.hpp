#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/process.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {

// A containerd of the test's own: private root, state directory and socket, running inside a
// network namespace made for it, so that container networking never touches the machine's own.
// Destruction removes every task, stops containerd, ends whatever it left running in the
// namespace (shims, container processes), deletes the namespace and the directories.
class ContainerdFixture {
 public:
  // `extra_config` is appended to containerd's configuration file (TOML).
  static common::Result<std::unique_ptr<ContainerdFixture>> start(
      const std::string& extra_config = {});

  ContainerdFixture(const ContainerdFixture&) = delete;
  ContainerdFixture& operator=(const ContainerdFixture&) = delete;
  ~ContainerdFixture();

  const std::filesystem::path& socket() const { return socket_; }
  const std::filesystem::path& root() const { return root_; }
  // The network namespace containerd runs in, as `ip netns` names it.
  const std::string& netns() const { return netns_; }
  const std::filesystem::path& log_file() const { return daemon_->log_file(); }
  pid_t pid() const { return daemon_->pid(); }

  // Stops containerd (SIGTERM, as a service manager would) and starts it again on the same
  // root and socket; shims and containers live on.
  common::Result<void> restart();

  // Runs `ctr --address <socket> --namespace <ns> <args...>`.
  common::Result<common::CompletedProcess> ctr(
      const std::string& ns, std::vector<std::string> args,
      std::chrono::milliseconds time_limit = std::chrono::seconds(120)) const;

 private:
  ContainerdFixture() = default;
  common::Result<void> launch();
  void remove_tasks() const;
  static void remove_empty_cgroups(const std::string& name);
  void end_namespace_processes() const;

  TempDir dir_;
  std::string netns_;
  bool netns_made_ = false;
  std::filesystem::path socket_;
  std::filesystem::path root_;
  std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace tarnel::test
