/*
 * Runs the agent binary directly, with no containerd, to check its command line and the refusals
 * it makes before serving: the help text, a misspelt flag, a start without root, and a regular
 * file sitting where the socket should go. Every run is bounded to 20 seconds by `run_command`, so
 * a hung agent fails the case instead of blocking the suite.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::test {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// Prepends the binary; when the command cannot be run the failure is recorded and status -1 with
// empty output is returned, so the test's own checks fail instead of touching an empty result.
common::CompletedProcess run_agent(std::vector<std::string> argv) {
  argv.insert(argv.begin(), TARNEL_AGENT_PATH);
  auto completed = run_command(std::move(argv), std::chrono::seconds(20));
  EXPECT_TRUE(completed) << completed.error().message();
  return completed ? *completed : common::CompletedProcess{-1, {}, {}};
}

TEST(AgentProcess, HelpNamesEveryFlagWithItsDefault) {
  const auto help = run_agent({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_THAT(help.stdout_text, AllOf(HasSubstr("--socket"), HasSubstr("/run/tarnel-agent.sock"),
                                      HasSubstr("guest API socket"), HasSubstr("--containerd"),
                                      HasSubstr("/run/containerd/containerd.sock"),
                                      HasSubstr("containerd socket"), HasSubstr("--root"),
                                      HasSubstr("/var/lib/tarnel"), HasSubstr("state directory")));
}

TEST(AgentProcess, UnknownFlagIsAUsageError) {
  // `--sockets` is one letter off `--socket`; the usage status is 2 and stderr names the flag it
  // did not know.
  const auto refused = run_agent({"--sockets", "/tmp/x"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_THAT(refused.stderr_text, HasSubstr("--sockets"));
}

TEST(AgentProcess, RefusesToRunWithoutRoot) {
  TempDir dir;
  // `setpriv` switches to uid and gid 65534 and clears the supplementary groups, so the agent
  // starts without root.
  auto completed =
      run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", TARNEL_AGENT_PATH,
                   "--socket", (dir / "a.sock").string(), "--root", (dir / "state").string()},
                  std::chrono::seconds(20));
  ASSERT_TRUE(completed) << completed.error().message();
  EXPECT_EQ(completed->status, 1);
  EXPECT_THAT(completed->stdout_text, HasSubstr("guest agent requires root"));
  // The refusal comes before any state is written, so the state directory is never created.
  EXPECT_FALSE(std::filesystem::exists(dir / "state"));
}

TEST(AgentProcess, RefusesToRemoveANonSocketAtTheSocketPath) {
  TempDir dir;
  const auto socket = dir / "agent.sock";
  // A regular file occupies the socket path; the agent must refuse rather than delete it.
  std::ofstream(socket) << "precious";
  const auto refused = run_agent({"--socket", socket.string(), "--root", (dir / "state").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_THAT(refused.stdout_text, HasSubstr("refusing to remove non-socket"));
  std::ifstream kept(socket);
  std::string text;
  // `>>` reads one word, enough because the stored text has no spaces.
  kept >> text;
  EXPECT_EQ(text, "precious");
}

}  // namespace
}  // namespace tarnel::test
