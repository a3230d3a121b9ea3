/*
 * Builds a /dev on a small tmpfs: fixed character device nodes, a private devpts and a shm tmpfs
 * in new subdirectories, links into pts and /proc/self/fd, and the console as a named pipe. The
 * steps run in order, and the first failure returns its error, leaving what was already made in
 * place.
 */
#include "virtualization/linux/init/guest_devices.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "virtualization/linux/init/mounts.hpp"

namespace tarnel::vz::linux_sandbox {

common::Result<void> populate_devices(const std::filesystem::path& dev) {
  if (auto mounted = mount_at("tmpfs", dev, "tmpfs", MS_NOSUID, "mode=755,size=64k"); !mounted)
    return mounted;
  struct Node {
    const char* name;
    unsigned major, minor;
  };
  for (const Node& node : {Node{"null", 1, 3}, Node{"zero", 1, 5}, Node{"full", 1, 7},
                           Node{"random", 1, 8}, Node{"urandom", 1, 9}, Node{"tty", 5, 0}}) {
    auto path = dev / node.name;
    // chmod follows mknod because the umask may have cleared bits of 0666.
    if (::mknod(path.c_str(), S_IFCHR | 0666, makedev(node.major, node.minor)) != 0 ||
        ::chmod(path.c_str(), 0666) != 0) {
      return std::unexpected(common::Error::last_os_error("creating " + path.string()));
    }
  }
  for (const char* directory : {"pts", "shm"}) {
    if (auto made = make_directory(dev / directory); !made) return made;
  }
  // newinstance gives a devpts apart from the host's, and the ptmx link below points at its ptmx.
  if (auto pts = mount_at("devpts", dev / "pts", "devpts", MS_NOSUID | MS_NOEXEC,
                          "newinstance,ptmxmode=0666,mode=0620,gid=5");
      !pts) {
    return pts;
  }
  if (auto shm = mount_at("shm", dev / "shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777"); !shm)
    return shm;
  // The /proc targets resolve when they are used, so they work once proc is mounted at the guest's
  // /proc.
  for (auto [link, target] : {std::pair{"ptmx", "pts/ptmx"},
                              {"fd", "/proc/self/fd"},
                              {"stdin", "/proc/self/fd/0"},
                              {"stdout", "/proc/self/fd/1"},
                              {"stderr", "/proc/self/fd/2"}}) {
    if (::symlink(target, (dev / link).c_str()) != 0) {
      return std::unexpected(common::Error::last_os_error("creating " + (dev / link).string()));
    }
  }
  if (::mkfifo((dev / "hvc0").c_str(), 0620) != 0) {
    return std::unexpected(common::Error::last_os_error("creating the console"));
  }
  return {};
}

}  // namespace tarnel::vz::linux_sandbox
