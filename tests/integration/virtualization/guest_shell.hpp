#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "virtualization/virtual_machine.hpp"

namespace tarnel::test {

// Polls the bridge, as the daemon's runner does, until the VM is in `wanted`; the limit only
// keeps a broken sandbox from hanging the suite. A failure is reported and reads as stopped.
vz::VmState wait_for_state(const vz::VirtualMachine& vm, vz::VmState wanted);

// The host's number of the guest's PID 1: the process of the sandbox's cgroup that is PID 1 of
// its own namespace. Empty when the guest is not running.
std::string guest_pid(const std::string& sandbox_id);

// Runs a shell command in all of the guest's namespaces; its output, or the failure's text.
std::string in_guest(const std::string& sandbox_id, const std::string& command);

// The guest's IPv4 address on its link to the host, or empty.
std::string guest_address(const std::string& sandbox_id);

// ssh to the guest at `address` as the daemon's transport logs in (user alpine, `private_key`),
// but taking any host key and sharing no connection; `terminal` is "-T" or "-tt", and `command`
// runs in the guest.
std::vector<std::string> guest_ssh(const std::filesystem::path& private_key,
                                   const std::string& address, const std::string& terminal,
                                   std::vector<std::string> command);

}  // namespace tarnel::test
