#include "guest-agent/containers/seccomp_profile.hpp"

#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace tarnel::agent {
namespace {

// The calls a container may not make with the capabilities it is given (no CAP_SYS_ADMIN,
// CAP_SYS_MODULE, CAP_SYS_TIME, CAP_SYS_BOOT and the like): the ones that reach past the
// container into the kernel's shared state, load code into it, or open a way around the other
// limits (new namespaces in which the process holds every capability, the new mount interface,
// io_uring's own copies of other calls). They fail with EPERM, as an unprivileged process would
// see. clone3 carries its flags where a filter cannot read them: it fails with ENOSYS, so that
// the C library falls back to clone, whose namespace flags are refused (below). Everything
// else is allowed: ptrace, process_vm_readv and kcmp are safe under the filter on the kernels
// the guest runs. Names the kernel does not know on an architecture are skipped by runc.
constexpr std::string_view profile_text = R"json({
  "defaultAction": "SCMP_ACT_ALLOW",
  "architectures": ["SCMP_ARCH_X86_64", "SCMP_ARCH_X86", "SCMP_ARCH_X32",
                    "SCMP_ARCH_AARCH64", "SCMP_ARCH_ARM"],
  "syscalls": [
    {
      "names": [
        "acct", "add_key", "bpf", "clock_adjtime", "clock_settime", "clock_settime64",
        "create_module", "delete_module", "fanotify_init", "finit_module", "fsconfig",
        "fsmount", "fsopen", "fspick", "get_kernel_syms", "get_mempolicy", "init_module",
        "io_uring_enter", "io_uring_register", "io_uring_setup", "ioperm", "iopl",
        "kexec_file_load", "kexec_load", "keyctl", "lookup_dcookie", "mbind", "mount",
        "mount_setattr", "move_mount", "move_pages", "name_to_handle_at", "nfsservctl",
        "open_by_handle_at", "open_tree", "perf_event_open", "pivot_root", "query_module",
        "quotactl", "quotactl_fd", "reboot", "request_key", "set_mempolicy", "setns",
        "settimeofday", "stime", "swapoff", "swapon", "syslog", "sysfs", "_sysctl", "umount",
        "umount2", "unshare", "uselib", "userfaultfd", "ustat", "vm86", "vm86old"
      ],
      "action": "SCMP_ACT_ERRNO",
      "errnoRet": 1
    },
    {"names": ["clone3"], "action": "SCMP_ACT_ERRNO", "errnoRet": 38}
  ]
})json";

// A filter compares an argument with one value at a time: each namespace flag of clone is
// refused by a rule of its own.
nlohmann::json with_clone_rules(nlohmann::json profile) {
  for (const std::uint64_t flag : {CLONE_NEWNS, CLONE_NEWCGROUP, CLONE_NEWUTS, CLONE_NEWIPC,
                                   CLONE_NEWUSER, CLONE_NEWPID, CLONE_NEWNET}) {
    const nlohmann::json flag_set = {
        {"index", 0}, {"value", flag}, {"valueTwo", flag}, {"op", "SCMP_CMP_MASKED_EQ"}};
    profile["syscalls"].push_back({{"names", nlohmann::json::array({"clone"})},
                                   {"action", "SCMP_ACT_ERRNO"},
                                   {"errnoRet", EPERM},
                                   {"args", nlohmann::json::array({flag_set})}});
  }
  return profile;
}

}  // namespace

const nlohmann::json& default_seccomp_profile() {
  // Made once; the text is ours and known to be well formed.
  static const nlohmann::json profile = with_clone_rules(nlohmann::json::parse(profile_text));
  return profile;
}

}  // namespace tarnel::agent
