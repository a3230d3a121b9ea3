#include "tests/support/registry_fixture.hpp"

#include <fstream>

#include "tests/support/free_port.hpp"
#include "tests/support/run_command.hpp"

namespace tarnel::test {

common::Result<std::unique_ptr<RegistryFixture>> RegistryFixture::start(std::string netns) {
  std::unique_ptr<RegistryFixture> fixture(new RegistryFixture);
  if (!netns.empty()) fixture->in_netns_ = {"ip", "netns", "exec", netns};
  // A namespace made for the test has nothing listening on its loopback yet.
  const int port = netns.empty() ? free_loopback_port() : 5000;
  fixture->host_ = "127.0.0.1:" + std::to_string(port);
  const auto config = fixture->dir_ / "config.yml";
  // Deletion is enabled so that the registry accepts deletes. No TLS is configured, so the
  // registry speaks plain HTTP.
  std::ofstream(config) << "version: 0.1\n"
                           "log:\n  level: info\n"
                           "storage:\n  filesystem:\n    rootdirectory: "
                        << (fixture->dir_ / "data").string()
                        << "\n  delete:\n    enabled: true\n"
                           "http:\n  addr: "
                        << fixture->host_ << "\n";
  std::vector<std::string> argv = fixture->in_netns_;
  argv.insert(argv.end(), {"docker-registry", "serve", config.string()});
  auto daemon =
      DaemonProcess::start(std::move(argv), fixture->dir_ / "registry.log", "listening on");
  if (!daemon) return std::unexpected(daemon.error());
  fixture->daemon_ = std::move(*daemon);
  return fixture;
}

common::Result<void> RegistryFixture::push(const std::filesystem::path& layout,
                                           const std::string& tag,
                                           const std::string& repository) const {
  std::vector<std::string> argv = in_netns_;
  argv.insert(argv.end(),
              {"skopeo", "--insecure-policy", "copy", "--dest-tls-verify=false",
               "oci:" + layout.string() + ":" + tag, "docker://" + host_ + "/" + repository});
  auto pushed = run_checked(std::move(argv), std::chrono::minutes(10));
  if (!pushed) return std::unexpected(pushed.error());
  return {};
}

}  // namespace tarnel::test
