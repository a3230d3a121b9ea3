#pragma once

#include <filesystem>
#include <optional>

namespace tarnel::api {

// Where VMs live by default on this platform; empty when HOME is unset.
std::optional<std::filesystem::path> platform_vm_root();

}  // namespace tarnel::api
