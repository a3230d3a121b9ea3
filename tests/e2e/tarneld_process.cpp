#include "tests/e2e/tarneld_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace tarnel::test {

TarneldProcess::TarneldProcess(const std::filesystem::path& vm_root,
                               const std::filesystem::path& log_file)
    : log_file_(log_file) {
  // The caps are small so that the sandbox leaves room on a shared machine; the daemon logs in
  // plain text so that the tests read its events.
  std::vector<std::string> args = {TARNELD_PATH,   "--vm-root", vm_root.string(), "--cpus", "1",
                                   "--memory-mib", "1024",      "--disk-gib",     "4"};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ::setenv("NO_COLOR", "1", 1);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                   0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  int spawned = ::posix_spawn(&pid_, TARNELD_PATH, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start tarneld");
}

TarneldProcess::~TarneldProcess() {
  // A case that ends early still stops its daemon the ordinary way, so that the next case does
  // not start on a killed daemon's leftovers.
  signal(SIGTERM);
  if (wait_exit(std::chrono::seconds(90))) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

void TarneldProcess::signal(int number) {
  if (!status_) ::kill(pid_, number);
}

std::optional<int> TarneldProcess::wait_exit(std::chrono::seconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return status_;
}

std::string TarneldProcess::log() const {
  std::ifstream file(log_file_);
  return {std::istreambuf_iterator<char>(file), {}};
}

}  // namespace tarnel::test
