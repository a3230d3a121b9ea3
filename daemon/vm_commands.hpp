#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace tarnel::daemon {

struct VmCreateArgs {
  std::filesystem::path vm_root;
  std::string name;
  std::filesystem::path image;
  std::filesystem::path ssh_key;
  std::uint32_t cpus = 2;
  std::uint64_t memory_mib = 2048;
  std::uint64_t disk_gib = 256;
};

struct VmConfigureArgs {
  std::filesystem::path vm_root;
  std::string name;
  std::optional<std::uint32_t> cpus;
  std::optional<std::uint64_t> memory_mib;
};

// `tarneld vm create`: imports a raw disk as a new VM and logs where it went.
common::Result<void> create_vm(const VmCreateArgs& args);

// `tarneld vm configure`: saves new resource caps for the next boot and logs them.
common::Result<void> configure_vm(const VmConfigureArgs& args);

}  // namespace tarnel::daemon
