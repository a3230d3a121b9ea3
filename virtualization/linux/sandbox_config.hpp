#pragma once

#include <string>

#include "common/error.hpp"
#include "virtualization/create_arguments.hpp"
#include "virtualization/linux/disk.hpp"
#include "virtualization/linux/network.hpp"

namespace tarnel::vz::linux_sandbox {

// What the bridge tells the sandbox's init, which prepares the guest from inside its
// namespaces. It travels as one JSON argument.
struct SandboxConfig {
  std::filesystem::path directory;  // the VM directory
  Partition disk;
  std::string guest_link;  // the veth end that becomes eth0
  std::string mac_address;
  GuestAddresses addresses;
  SharedDirectories shares;
};

std::string to_json(const SandboxConfig& config);
common::Result<SandboxConfig> sandbox_config_from_json(std::string_view text);

// The descriptors the bridge hands the init: it reports on the first, and reads the go-ahead
// (after the bridge moved the guest's link into its namespace) from the second.
constexpr int report_fd = 3;
constexpr int go_fd = 4;

}  // namespace tarnel::vz::linux_sandbox
