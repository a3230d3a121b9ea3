// The built tarnel program in sessions with the real agent and containerd: piped input and a
// terminal driven through tmux. The client's socket is the agent's own, reached through a link
// where the daemon's socket would be.
#include <gmock/gmock.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "common/process.hpp"
#include "tests/integration/agent_containers/container_suite.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/tmux_window.hpp"

namespace tarnel::test {
namespace {

using ::testing::HasSubstr;
using ClientSessions = ContainerSuite;

// `argv` with every standard stream piped.
common::SpawnOptions piped(std::vector<std::string> argv) {
  common::SpawnOptions options;
  options.argv = std::move(argv);
  options.pipe_stdin = options.pipe_stdout = options.pipe_stderr = true;
  return options;
}

// A VM root whose docker.sock leads to the agent.
struct ClientRoot {
  TempDir dir;
  ClientRoot() { std::filesystem::create_symlink(ContainerSuite::socket(), dir / "docker.sock"); }
};

// The window's program: notes the terminal's settings before and after, and how tarnel ended.
std::string session_script(const ClientRoot& root, const std::string& id) {
  const auto dir = root.dir.path().string();
  const auto script = root.dir / "session.sh";
  std::ofstream(script) << "stty -g > " << dir << "/before\n"
                        << "sh -c 'echo $$ > " << dir << "/pid; exec \"$0\" \"$@\"' " << TARNEL_PATH
                        << " --vm-root " << dir << " container exec -it " << id << " sh\n"
                        << "echo $? > " << dir << "/status.tmp\n"
                        << "stty -g > " << dir << "/after\n"
                        << "mv " << dir << "/status.tmp " << dir << "/status\n"
                        << "sleep 600\n";
  return "sh " + script.string();
}

TEST_F(ClientSessions, PipedExecCarriesTenMebibytesBothWays) {
  const std::string id = call("container.run", {{"image", image()}})["id"];
  ClientRoot root;
  std::string bytes(10 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 3) bytes[i] = static_cast<char>(i % 253);
  auto run = common::run_program_blocking(piped({TARNEL_PATH, "--vm-root", root.dir.path().string(),
                                                 "container", "exec", "-i", id, "cat"}),
                                          std::chrono::seconds(120), bytes);
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->status, 0) << run->stderr_text;
  EXPECT_EQ(run->stdout_text.size(), bytes.size());
  EXPECT_TRUE(run->stdout_text == bytes);

  // Closed input reaches the process as its end, and its status comes back.
  auto ended = common::run_program_blocking(
      piped({TARNEL_PATH, "--vm-root", root.dir.path().string(), "container", "exec", "-i", id,
             "sh", "-c", "cat >/dev/null; echo eof seen; exit 4"}),
      std::chrono::seconds(60), "ignored\n");
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_EQ(ended->stdout_text, "eof seen\n");
  EXPECT_EQ(ended->status, 4);
  call("container.remove", {{"id", id}, {"force", true}});
}

TEST_F(ClientSessions, TerminalSessionThroughTmux) {
  const std::string id = call("container.run", {{"image", image()}})["id"];
  ClientRoot root;
  {
    TmuxWindow tmux(root.dir / "exits", session_script(root, id));
    ASSERT_TRUE(eventually([&] { return tmux.screen().find("/ #") != std::string::npos; }))
        << tmux.screen();
    tmux.type("echo $((6*7)); busybox stty size");
    EXPECT_TRUE(eventually([&] { return tmux.screen().find("42\n30 100") != std::string::npos; }))
        << tmux.screen();
    tmux.type("exit 3");
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root.dir / "status"); }));
    EXPECT_EQ(file_text(root.dir / "status"), "3\n");
    EXPECT_EQ(file_text(root.dir / "after"), file_text(root.dir / "before"));
  }
  {
    std::filesystem::remove(root.dir / "status");
    TmuxWindow tmux(root.dir / "terminated", session_script(root, id));
    ASSERT_TRUE(eventually([&] { return tmux.screen().find("/ #") != std::string::npos; }));
    const pid_t pid = std::stoi(file_text(root.dir / "pid"));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(root.dir / "status"); }));
    EXPECT_EQ(file_text(root.dir / "status"), "143\n");
    EXPECT_EQ(file_text(root.dir / "after"), file_text(root.dir / "before"));
  }
  call("container.remove", {{"id", id}, {"force", true}});
}

}  // namespace
}  // namespace tarnel::test
