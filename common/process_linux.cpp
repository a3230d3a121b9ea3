#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/process_platform.hpp"

namespace tarnel::common::platform {

constexpr int pipe_capacity = 1 << 20;

Result<Pipe> open_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error::last_os_error("creating a pipe"));
  // Room for a whole transfer window: with the default 64 KiB, a stream through a child (the
  // relays' transports) wakes both ends for every frame. Pages are used only as it fills, and a
  // pipe that cannot grow keeps its default.
  (void)::fcntl(fds[1], F_SETPIPE_SZ, pipe_capacity);
  return Pipe{File(fds[0]), File(fds[1])};
}

Result<File> open_exit_watch(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return std::unexpected(Error::last_os_error("watching a child process"));
  return File(fd);
}

short close_other_descriptors(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  return 0;
}

void start_in_directory(posix_spawn_file_actions_t& actions,
                        const std::filesystem::path& directory) {
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
}

}  // namespace tarnel::common::platform
