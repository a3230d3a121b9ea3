#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/support/file_text.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/unit/cli/tarnel_program.hpp"

namespace tarnel::test {
namespace {

// The plain POSIX calls on purpose: the test must tell a normal exit with status 130 from
// death by SIGINT, which a status number alone cannot.
TEST(Interrupt, CtrlCAbandonsAStreamingCommandWithStatus130) {
  TempDir root;
  ScriptedServer daemon(root / "tarneld.sock", "", /*hold_open=*/true);

  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, (root / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&files, STDERR_FILENO, (root / "err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const std::string root_text = root.path().string();
  std::vector<const char*> argv{
      TARNEL_PATH, "--vm-root", root_text.c_str(), "container", "logs", "-f", "web", nullptr};
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, TARNEL_PATH, &files, nullptr,
                                  const_cast<char* const*>(argv.data()), environ);
  posix_spawn_file_actions_destroy(&files);
  ASSERT_EQ(spawned, 0);

  // The client listens for Ctrl+C before it sends its request.
  const bool asked = daemon.wait_for_requests(1, std::chrono::seconds(30));
  ::kill(pid, SIGINT);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(asked);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 130);
  EXPECT_EQ(file_text(root / "out"), "");
  EXPECT_EQ(file_text(root / "err"), "");
}

}  // namespace
}  // namespace tarnel::test
