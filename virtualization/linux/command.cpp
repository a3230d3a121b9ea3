/*
 * Runs a program found on PATH with stdin on /dev/null and stdout and stderr sharing one pipe,
 * reads the pipe to its end, then reaps the child. On exit status 0 the output is the result; any
 * other exit or a signal gives an error naming the command line with the output attached.
 */
#include "virtualization/linux/command.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace tarnel::vz::linux_sandbox {

common::Result<std::string> run_command(const std::vector<std::string>& argv) {
  int pipe_fds[2];
  // Close-on-exec keeps both ends out of other children; the dup2 onto 1 and 2 gives this child
  // copies without the flag.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return std::unexpected(common::Error::last_os_error("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The daemon's sockets and pipes are not all close-on-exec; a tool that lingers must not keep
  // a listener alive after the daemon has gone.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(
        common::Error(argv[0], std::error_code(spawned, std::system_category())));
  }
  std::string output;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n > 0) {
      output.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string command;
    for (const auto& arg : argv) command += (command.empty() ? "" : " ") + arg;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return common::fail(command + " failed: " + output);
  }
  return output;
}

}  // namespace tarnel::vz::linux_sandbox
