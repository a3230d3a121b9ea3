#pragma once

#include <span>
#include <string_view>

namespace tarnel::daemon {

// One file that cloud-init writes into the guest (`write_files`); all are owned by root.
struct GuestFile {
  std::string_view path;
  std::string_view permissions;  // four octal digits
  std::string_view content;
};

// The guest's provisioning files, in the order they are merged into a seed.
std::span<const GuestFile> guest_files();

}  // namespace tarnel::daemon
