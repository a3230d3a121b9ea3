#pragma once

#include <filesystem>

#include "common/error.hpp"

namespace tarnel::api {

// The directory holding every VM, the daemon's locks, SSH identity and sockets:
// TARNEL_VM_ROOT as it stands, else $HOME/Library/Application Support/Tarnel/vms on macOS and
// $XDG_DATA_HOME/tarnel/vms (~/.local/share/tarnel/vms) elsewhere.
common::Result<std::filesystem::path> default_vm_root();

// The daemon's control socket inside a VM root.
std::filesystem::path control_socket_path(const std::filesystem::path& vm_root);

}  // namespace tarnel::api
