#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::vz {

// Six colon-separated pairs of hexadecimal digits, as the VM's config.json stores its MAC.
bool is_mac_address(std::string_view text);

// Shared roots by the name the guest sees (the last component of each root's guest path) to
// the host directory; a later root with the same name replaces an earlier one. Only `source`
// and `guest` are read: the rest of each entry belongs to the daemon.
using SharedDirectories = std::map<std::string, std::filesystem::path>;
common::Result<SharedDirectories> parse_shared_roots(std::string_view json_text);

}  // namespace tarnel::vz
