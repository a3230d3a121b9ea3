#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>

#include "common/error.hpp"

namespace tarnel::daemon {

// The daemon's Ed25519 key pair in `<vm root>/.ssh`. The private key is made once and never
// replaced; losing it must stop the daemon rather than give a VM a new identity.
struct SshIdentity {
  std::filesystem::path private_key;
  std::string public_key;  // "ssh-ed25519 <base64>", no comment
};

// Checks (or, when `may_generate`, first creates) the key pair and rewrites the public key
// file from the private key when it differs.
boost::asio::awaitable<common::Result<SshIdentity>> ensure_ssh_identity(
    const std::filesystem::path& vm_root, bool may_generate);

}  // namespace tarnel::daemon
