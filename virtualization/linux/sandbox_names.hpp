#pragma once

#include <filesystem>
#include <string>

namespace tarnel::vz::linux_sandbox {

// The host-side names of one VM's sandbox. They derive from the VM directory alone, so that a
// later start finds what a killed daemon left behind, and two VMs never share one.
struct SandboxNames {
  std::string id;            // eight hexadecimal digits
  std::string host_link;     // the veth end that stays on the host
  std::string guest_link;    // the end moved into the sandbox, renamed eth0 there
  std::string rule_comment;  // marks every iptables rule of this sandbox
  std::string cgroup;        // relative to each hierarchy's root
};

SandboxNames sandbox_names(const std::filesystem::path& vm_directory);

}  // namespace tarnel::vz::linux_sandbox
