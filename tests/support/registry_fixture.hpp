#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "tests/support/daemon_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {

// A Docker registry of the test's own on a free loopback port, with its storage in a temporary
// directory; stopped and removed when the object goes away.
class RegistryFixture {
 public:
  // With `netns`, the registry (and every push to it) runs inside that network namespace, on
  // its loopback.
  static common::Result<std::unique_ptr<RegistryFixture>> start(std::string netns = {});

  // "127.0.0.1:<port>", the registry part of image references.
  const std::string& host() const { return host_; }
  pid_t pid() const { return daemon_->pid(); }

  // Pushes the image tagged `tag` in an OCI layout directory as <host>/<repository>.
  common::Result<void> push(const std::filesystem::path& layout, const std::string& tag,
                            const std::string& repository) const;

 private:
  RegistryFixture() = default;

  TempDir dir_;
  std::string host_;
  std::vector<std::string> in_netns_;  // the command prefix that enters the namespace
  std::unique_ptr<DaemonProcess> daemon_;
};

}  // namespace tarnel::test
