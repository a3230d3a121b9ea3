#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>

#include "common/process_platform.hpp"

namespace tarnel::common::platform {

Result<Pipe> open_pipe() {
  // There is no pipe2 here. Our own programs inherit only what their file actions name, so
  // the moment between pipe() and fcntl() matters only to programs started by other means.
  int fds[2];
  if (::pipe(fds) != 0) return std::unexpected(Error::last_os_error("creating a pipe"));
  Pipe pipe{File(fds[0]), File(fds[1])};
  for (int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
      return std::unexpected(Error::last_os_error("creating a pipe"));
  }
  return pipe;
}

Result<File> open_exit_watch(pid_t pid) {
  // A kqueue descriptor is readable while it holds an event: here the child's exit.
  File queue(::kqueue());
  if (queue.fd() < 0) return std::unexpected(Error::last_os_error("watching a child process"));
  if (::fcntl(queue.fd(), F_SETFD, FD_CLOEXEC) != 0)
    return std::unexpected(Error::last_os_error("watching a child process"));
  struct kevent exit_event;
  EV_SET(&exit_event, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (::kevent(queue.fd(), &exit_event, 1, nullptr, 0, nullptr) == 0) return queue;
  if (errno != ESRCH) return std::unexpected(Error::last_os_error("watching a child process"));
  // The child has already exited (it stays ours until reaped): a pipe at end of file is
  // readable at once.
  auto ended = open_pipe();
  if (!ended) return std::unexpected(ended.error());
  return std::move(ended->read_end);
}

short close_other_descriptors(posix_spawn_file_actions_t& actions) {
  // Every descriptor not named by a file action is closed in the new program, the standard
  // three included: those the caller did not redirect are named as inherited.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
    posix_spawn_file_actions_addinherit_np(&actions, fd);
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
}

void start_in_directory(posix_spawn_file_actions_t& actions,
                        const std::filesystem::path& directory) {
  // Available since macOS 10.15, below what the Virtualization framework needs.
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
}

}  // namespace tarnel::common::platform
