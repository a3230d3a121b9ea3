#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <filesystem>

#include "common/error.hpp"

namespace tarnel::daemon {

// Where the SSH master's control socket lives. macOS allows 104 bytes for a socket's path, and
// OpenSSH first binds the master's socket at that path plus a 17-byte suffix; under the VM root,
// which on macOS holds the user's name, that limit is soon passed. So the socket goes to a
// short directory of the user's own under `base` (/tmp), named by a hash.

// "tarnel-<uid>" under `base`, made private (0700) when missing. Refused unless it is a
// directory, not a link, of this user's that no one else may enter: a directory someone else
// made there could hand calls a socket of theirs.
common::Result<std::filesystem::path> control_socket_directory(const std::filesystem::path& base);

// The socket for the master of `guest` of the daemon of `vm_root`, in `directory`: 32
// hexadecimal digits of a hash of both, so daemons of other VM roots never meet it.
std::filesystem::path control_socket(const std::filesystem::path& directory,
                                     const std::filesystem::path& vm_root,
                                     boost::asio::ip::address_v4 guest);

}  // namespace tarnel::daemon
