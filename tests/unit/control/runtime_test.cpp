/*
 * Tests how a Runtime answers when no guest is reachable: the ssh command line it builds for each
 * transport mode, and dispatch methods that refuse a missing address or bad params before any
 * guest call. Share methods run against a runtime created with the set of roots the VM started
 * with. Each answer then reports which configured roots are active and whether a restart is
 * needed. Every call goes through the runner's executor, and the runtime's files live in a fresh
 * temporary directory.
 */
#include "daemon/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include "tests/support/async_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// What any call that needs the guest's address returns before set_address provides one.
constexpr const char* not_ready =
    "VM networking is not ready. Wait for Alpine provisioning to finish.";

class RuntimeTest : public ::testing::Test {
 protected:
  test::AsyncRunner runner;
  test::TempDir root;
  // The third argument reappears in the ssh host key alias tarnel-0b5e7c1d.
  std::shared_ptr<Runtime> runtime = Runtime::create(runner.executor(), root.path(), "0b5e7c1d");

  common::Result<json> dispatch(const std::string& method,
                                std::optional<json> params = json::object()) {
    // Wraps method and params in a request and runs the dispatch to completion on the runner.
    return runner.run(
        runtime->dispatch(api::Request{.method = method, .params = std::move(params)}, nullptr));
  }
};

TEST_F(RuntimeTest, SshCommandNamesTheGuestAndTheTransportMode) {
  // The command cannot be built while no address is set.
  ASSERT_EQ(runtime->ssh(TransportMode::rpc).error().message(), not_ready);
  runtime->set_address(asio::ip::make_address_v4("192.168.64.3"));
  // The identity key and known_hosts both live under root/.ssh.
  const auto ssh_dir = (root.path() / ".ssh").string();
  const auto command = runtime->ssh(TransportMode::docker).value();
  // An empty config file, the one identity, batch mode and a private known_hosts keyed by the
  // alias keep the command apart from the user's own ssh setup. The last word names the transport
  // mode.
  EXPECT_EQ(command.argv,
            (std::vector<std::string>{"/usr/bin/ssh",
                                      "-F",
                                      "/dev/null",
                                      "-T",
                                      "-i",
                                      ssh_dir + "/id_ed25519",
                                      "-o",
                                      "IdentitiesOnly=yes",
                                      "-o",
                                      "BatchMode=yes",
                                      "-o",
                                      "ConnectTimeout=5",
                                      "-o",
                                      "ServerAliveInterval=5",
                                      "-o",
                                      "ServerAliveCountMax=3",
                                      "-o",
                                      "StrictHostKeyChecking=accept-new",
                                      "-o",
                                      "GlobalKnownHostsFile=/dev/null",
                                      "-o",
                                      "UserKnownHostsFile=" + ssh_dir + "/known_hosts",
                                      "-o",
                                      "HostKeyAlias=tarnel-0b5e7c1d",
                                      "alpine@192.168.64.3",
                                      "doas",
                                      "/usr/local/libexec/tarnel-agent-proxy",
                                      "docker"}));
  // All three standard streams are piped to the caller.
  EXPECT_TRUE(command.pipe_stdin && command.pipe_stdout && command.pipe_stderr);
  EXPECT_EQ(runtime->ssh(TransportMode::buildkit).value().argv.back(), "buildkit");
}

// Every case here fails before any guest is contacted: there is none.
TEST_F(RuntimeTest, DispatchRefusesBeforeReachingTheGuest) {
  // network.list is refused as unknown, while container.list reaches the address check, so the
  // method name is checked first.
  EXPECT_EQ(dispatch("network.list").error().message(), "Unknown runtime method");
  EXPECT_EQ(dispatch("container.list").error().message(), not_ready);
  // share.configure checks its params without needing an address.
  EXPECT_EQ(dispatch("share.configure", json{{"roots", "/tmp"}}).error().message(),
            "invalid type: string, expected a sequence of paths");
  EXPECT_EQ(dispatch("share.configure", json::object()).error().message(), "missing field `roots`");

  // With an address set, the refusals below come from parameter checks instead of not_ready.
  runtime->set_address(asio::ip::make_address_v4("192.0.2.77"));
  // 0 and 70000 fall outside 1 to 65535, and "80" is a string, not a number.
  for (const auto& port : {json(0), json(70000), json("80")}) {
    EXPECT_EQ(dispatch("container.run", json{{"ports", {{{"host_port", port}}}}}).error().message(),
              "Invalid host port")
        << port;
  }
  EXPECT_EQ(dispatch("container.start", json::object()).error().message(), "Missing container id");
}

TEST_F(RuntimeTest, ShareListNeedsNoGuest) {
  const auto listed = dispatch("share.list");
  ASSERT_TRUE(listed) << listed.error().message();
  // A runtime made without a started share set still lists roots and asks for a restart.
  EXPECT_EQ(listed->at("restart_required"), true);
  EXPECT_TRUE(listed->at("roots").is_array());
}

// The share methods answer with what the running VM already shares: a restart is asked for
// only while the configured roots and the VM's differ, in either direction.
TEST_F(RuntimeTest, ShareMethodsTellWhatTheRunningVmShares) {
  std::filesystem::create_directories(root / "one");
  std::filesystem::create_directories(root / "two");
  // Canonical paths, because the sources the methods list are compared with these strings exactly.
  const auto one = std::filesystem::canonical(root / "one").string();
  const auto two = std::filesystem::canonical(root / "two").string();
  auto started = shares::normalize({one});
  ASSERT_TRUE(started) << started.error().message();
  // Replaces the fixture's runtime with one whose VM started sharing only one.
  runtime = Runtime::create(runner.executor(), root.path(), "0b5e7c1d", {}, *started);

  const auto shown = [](const common::Result<json>& answer) {
    std::vector<std::pair<std::string, bool>> roots;
    // A refusal becomes empty roots plus the error message, so both kinds of answer compare as one
    // pair.
    if (!answer) return std::make_pair(roots, json(answer.error().message()));
    for (const auto& listed : answer->at("roots")) {
      roots.emplace_back(listed["source"].get<std::string>(), listed["active"].get<bool>());
    }
    return std::make_pair(roots, answer->at("restart_required"));
  };
  using Roots = std::vector<std::pair<std::string, bool>>;
  EXPECT_EQ(shown(dispatch("share.configure", json{{"roots", {one}}})),
            std::make_pair(Roots{{one, true}}, json(false)));
  // two is configured but not shared by the running VM, so it is inactive and a restart is needed.
  EXPECT_EQ(shown(dispatch("share.add", json{{"root", two}})),
            std::make_pair(Roots{{one, true}, {two, false}}, json(true)));
  EXPECT_EQ(shown(dispatch("share.remove", json{{"root", two}})),
            std::make_pair(Roots{{one, true}}, json(false)));
  // Removing one leaves the VM sharing a root that is no longer configured, which also needs a
  // restart.
  EXPECT_EQ(shown(dispatch("share.remove", json{{"root", one}})),
            std::make_pair(Roots{}, json(true)));
  EXPECT_EQ(shown(dispatch("share.add", json::object())),
            std::make_pair(Roots{}, json("missing field `root`")));
  EXPECT_EQ(shown(dispatch("share.remove", json{{"root", 1}})),
            std::make_pair(Roots{}, json("invalid type: number, expected a path")));
}

}  // namespace
}  // namespace tarnel::daemon
