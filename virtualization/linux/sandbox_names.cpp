/*
 * Derives every host-side name of a sandbox from a 32-bit FNV-1a hash of the VM directory's
 * absolute, normalized path.
 */
#include "virtualization/linux/sandbox_names.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace tarnel::vz::linux_sandbox {

SandboxNames sandbox_names(const std::filesystem::path& vm_directory) {
  // FNV-1a: stable across runs and builds, unlike std::hash.
  const auto path = std::filesystem::absolute(vm_directory).lexically_normal();
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : path.native()) {
    hash = (hash ^ c) * 16777619u;
  }
  // Eight zero-padded hex digits keep each link name at 11 characters, within the kernel's
  // 15-character interface name limit.
  std::string id = fmt::format("{:08x}", hash);
  return {
      .id = id,
      .host_link = "tnh" + id,
      .guest_link = "tng" + id,
      .rule_comment = "tarnel-sandbox-" + id,
      .cgroup = "tarnel-sandbox/" + id,
  };
}

}  // namespace tarnel::vz::linux_sandbox
