#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::daemon {

// A VM's persisted configuration, `config.json` in its directory.
struct VmConfig {
  std::uint32_t schema_version = 1;
  std::string id;  // UUID v4, hyphenated lower case, fixed at creation
  std::string name;
  std::string architecture = "aarch64";
  std::uint32_t cpus = 0;
  std::uint64_t memory_mib = 0;
  std::uint64_t disk_gib = 0;
  std::string mac_address;

  std::uint64_t memory_bytes() const { return memory_mib << 20; }

  bool operator==(const VmConfig&) const = default;
};

// Strict reading: all eight members, no unknown or repeated ones, nothing but white space
// after the object. Checks types only; load() applies the consistency rules.
common::Result<VmConfig> parse_vm_config(std::string_view text);

// Members in their fixed order, two-space indentation, no line feed after the closing brace.
std::string serialize_vm_config(const VmConfig& config);

// 1-63 bytes of a-z, 0-9 and '-', starting with a letter and not ending with '-'.
common::Result<void> check_vm_name(std::string_view name);

// 1-64 CPUs, 256-1048576 MiB memory, 1-16384 GiB disk.
common::Result<void> check_resources(std::uint32_t cpus, std::uint64_t memory_mib,
                                     std::uint64_t disk_gib);

// "02:" followed by the first five bytes of the id, e.g. 02:6f:1c:2a:9e:4b for 6f1c2a9e-4b21-...
std::string mac_address_for(std::string_view id);

// Accepts the hyphenated form (either case) and the plain 32-digit form.
common::Result<void> check_uuid(std::string_view text);

}  // namespace tarnel::daemon
