/*
 * Creates network namespaces that outlive their processes and removes them again. create_netns
 * returns early when the path is already a mount. Otherwise it makes a placeholder file, then a
 * short-lived thread unshares its network namespace, brings up loopback and bind-mounts its own
 * namespace file over the placeholder. remove_netns detaches that mount and deletes the file.
 */
#include "guest-agent/containers/netns.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "common/durable_file.hpp"
#include "guest-agent/stores/directories.hpp"

namespace tarnel::agent {
namespace {

// A mounted namespace file reports a different device than its directory, while a bare placeholder
// shares the directory's device and so counts as not created; a missing path gives false.
bool is_namespace_mount(const std::filesystem::path& path) {
  struct stat info {};
  struct stat parent {};
  return ::stat(path.c_str(), &info) == 0 && ::stat(path.parent_path().c_str(), &parent) == 0 &&
         info.st_dev != parent.st_dev;
}

// Containers expect a working loopback interface; a new namespace has it down.
int bring_loopback_up() {
  // The socket belongs to the namespace of the thread that made it, so on the unsharing thread
  // these ioctls act on the new namespace's lo.
  common::File socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return errno;
  ifreq request{};
  std::snprintf(request.ifr_name, IFNAMSIZ, "lo");
  if (::ioctl(socket.fd(), SIOCGIFFLAGS, &request) != 0) return errno;
  // Reading the flags first keeps lo's other flags as they were.
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (::ioctl(socket.fd(), SIOCSIFFLAGS, &request) != 0) return errno;
  return 0;
}

}  // namespace

common::Result<void> create_netns(const std::filesystem::path& path) {
  if (is_namespace_mount(path)) return {};
  if (auto made = make_directories(path.parent_path(), 0755); !made) return made;
  // A bind mount needs an existing file as its target.
  common::File placeholder(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0444));
  if (!placeholder)
    return std::unexpected(common::Error::last_os_error("creating " + path.string()));
  placeholder.close();

  // unshare() changes the calling thread only: a thread of its own takes the new namespace
  // and pins it, and ends with it.
  int failure = 0;
  std::thread maker([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      failure = errno;
      return;
    }
    // /proc/self names the thread group leader, whose namespace is the old one, so this thread's
    // own task entry is used.
    const std::string self = "/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net";
    failure = bring_loopback_up();
    if (failure == 0 && ::mount(self.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      failure = errno;
    }
  });
  // failure is read only after join, so the thread's writes to it are visible.
  maker.join();
  if (failure != 0) {
    ::unlink(path.c_str());
    return std::unexpected(common::Error("creating network namespace " + path.string(),
                                         std::error_code(failure, std::generic_category())));
  }
  return {};
}

common::Result<void> remove_netns(const std::filesystem::path& path) {
  // EINVAL (not a mount point) and ENOENT (no file) are tolerated, so a half-made or already
  // removed namespace is still cleaned up; MNT_DETACH does not wait for the namespace's users.
  if (::umount2(path.c_str(), MNT_DETACH) != 0 && errno != EINVAL && errno != ENOENT) {
    return std::unexpected(common::Error::last_os_error("unmounting " + path.string()));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(common::Error::last_os_error("removing " + path.string()));
  }
  return {};
}

}  // namespace tarnel::agent
