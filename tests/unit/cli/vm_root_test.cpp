/*
 * Checks where tarnel looks for tarneld.sock, depending on --vm-root, TARNEL_VM_ROOT and HOME.
 * Each test places a ScriptedServer at the expected socket and runs volume ls through env. The
 * server answers with an empty list, so output of only the volume column titles with exit 0 shows
 * that the client reached the socket at that place.
 */
#include <gtest/gtest.h>

#include "tests/support/scripted_server.hpp"
#include "tests/unit/cli/tarnel_program.hpp"

namespace tarnel::test {
namespace {

// The daemon's reply is one JSON line with an empty data array, for which volume ls prints only
// its titles.
const char* const empty_list = "{\"type\":\"result\",\"data\":[]}\n";
const char* const volume_titles = "NAME  MOUNTPOINT\n";

// Where the client looks for the daemon, for each way of naming the VM root.
TEST(VmRoot, RelativeRootsLieBelowTheWorkingDirectory) {
  TempDir work;
  std::filesystem::create_directories(work / "rel/dir");
  const std::string cwd = work.path().string();
  struct Case {
    std::filesystem::path socket;
    std::vector<std::string> env_args;
    std::vector<std::string> args;
  };
  // Relative roots, whether given by flag or by environment, are resolved against the directory
  // set by env -C. An empty TARNEL_VM_ROOT resolves to that directory itself. A --vm-root placed
  // after the subcommand still overrides the environment variable.
  const Case cases[] = {
      {work / "rel/dir/tarneld.sock", {"-C", cwd}, {"--vm-root", "rel/dir", "volume", "ls"}},
      {work / "rel/dir/tarneld.sock", {"-C", cwd, "TARNEL_VM_ROOT=rel/dir"}, {"volume", "ls"}},
      {work / "tarneld.sock", {"-C", cwd, "TARNEL_VM_ROOT="}, {"volume", "ls"}},
      {work / "rel/dir/tarneld.sock",
       {"-C", "/", "TARNEL_VM_ROOT=/nowhere"},
       {"volume", "ls", "--vm-root", cwd + "/rel/dir"}},
  };
  for (const auto& [socket, env_args, args] : cases) {
    ScriptedServer daemon(socket, empty_list);
    const auto run = run_tarnel_with_env(env_args, args);
    EXPECT_EQ(run.stdout_text, volume_titles) << socket << run.stderr_text;
    EXPECT_EQ(run.status, 0);
  }
}

TEST(VmRoot, DefaultsToTheDataDirectoryUnderHome) {
  TempDir home;
#if defined(__APPLE__)
  const auto root = home / "Library/Application Support/Tarnel/vms";
#else
  const auto root = home / ".local/share/tarnel/vms";
#endif
  std::filesystem::create_directories(root);
  ScriptedServer daemon(root / "tarneld.sock", empty_list);
  // TARNEL_VM_ROOT and XDG_DATA_HOME are unset, so only HOME decides the root.
  const auto run = run_tarnel_with_env(
      {"-u", "TARNEL_VM_ROOT", "-u", "XDG_DATA_HOME", "HOME=" + home.path().string()},
      {"volume", "ls"});
  EXPECT_EQ(run.stdout_text, volume_titles) << run.stderr_text;
  EXPECT_EQ(run.status, 0);
}

TEST(VmRoot, WithoutHomeOrRootTheCommandFails) {
  // Also for commands that do not talk to the daemon.
  for (const auto& args :
       {std::vector<std::string>{"volume", "ls"}, std::vector<std::string>{"docker-env"}}) {
    // This failure exits with 1, not with the parser's 2, and the message tells the user to set
    // TARNEL_VM_ROOT.
    const auto run =
        run_tarnel_with_env({"-u", "TARNEL_VM_ROOT", "-u", "HOME", "-u", "XDG_DATA_HOME"}, args);
    EXPECT_EQ(run.stderr_text, "tarnel: HOME is unset; set TARNEL_VM_ROOT\n");
    EXPECT_EQ(run.status, 1);
  }
}

}  // namespace
}  // namespace tarnel::test
