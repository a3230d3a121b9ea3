#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "tests/support/containerd_fixture.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {

// A containerd in a network namespace of its own, an image of busybox with a web page and a
// seed file for volumes, a stand-in for the host's shared directories (a tmpfs), and the agent
// running in the same network namespace with Debian's CNI plugins. Everything the containers
// make on the network (bridges, addresses, iptables rules) stays in that namespace.
class ContainerSuite : public ::testing::Test {
 public:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void TearDown() override;

  static const std::string& image() { return image_name_; }
  static std::filesystem::path socket() { return work_->path() / "agent.sock"; }
  static std::filesystem::path root() { return work_->path() / "state"; }
  static std::filesystem::path cni_state() { return work_->path() / "cni"; }
  static std::filesystem::path agent_log() { return work_->path() / "agent.log"; }
  // The agent's log without its colours.
  static std::string agent_log_text();
  static const ContainerdFixture& containerd() { return *containerd_; }
  // The host directory the tests bind from, and its index page.
  static std::string shared_source() { return "/host/site"; }
  static std::string index_page() { return "hello through the port\n"; }

  static void start_agent();
  static void stop_agent();  // SIGTERM, as the service manager stops it
  static void kill_agent();  // SIGKILL

  static nlohmann::json call(const std::string& method, const nlohmann::json& params = nullptr);
  static std::string call_error(const std::string& method, const nlohmann::json& params = nullptr);
  // Runs a program inside the suite's network namespace.
  static common::Result<std::string> in_netns(std::vector<std::string> argv);
  // Fetches a URL from inside the network namespace, trying until `tries` attempts failed.
  static std::string fetch(const std::string& url, int tries = 100);
  // Polls `ready` (every 100 ms, at most `tries` times); true once it held.
  static bool eventually(const std::function<bool()>& ready, int tries = 200);
  // How many addresses of `network` the CNI address store holds for the container.
  static std::size_t allocations(const std::string& network, const std::string& id);
  // The containers' tasks as containerd lists them ("<id> <pid> <status>" lines).
  static std::string ctr_tasks();

 private:
  static ContainerdFixture* containerd_;
  static TempDir* work_;
  static std::unique_ptr<DaemonProcess> agent_;
  static std::string image_name_;
  static bool shares_mounted_;
};

}  // namespace tarnel::test
