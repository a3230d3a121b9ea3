#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::vz::linux_sandbox {

// A file the sandbox brings into the guest in place of what Alpine would have: a stand-in for
// one of its tools, or the service definition of one of its packages.
struct GuestFile {
  enum Kind { tools, definitions };
  Kind kind;
  std::string_view name;
  std::span<const std::byte> content;
};

// Every such file, embedded in the init program at build time.
std::span<const GuestFile> guest_files();

// Where they go in the guest: the tools on the services' PATH ahead of the host's programs,
// the definitions behind the guest's own /etc/init.d.
inline constexpr std::string_view guest_tools_directory = "/run/tarnel-sandbox/bin";
inline constexpr std::string_view guest_definitions_directory = "/run/tarnel-sandbox/init.d";

// Writes them into the guest's /run, fresh on every boot.
common::Result<void> install_guest_files();

}  // namespace tarnel::vz::linux_sandbox
