#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::daemon {

// Checks an OpenSSH public key text and returns it as "ssh-ed25519 <base64>", without the
// comment. Exactly one key of type ssh-ed25519 whose blob decodes to a well-formed Ed25519 key
// is accepted.
common::Result<std::string> normalize_public_key(std::string_view text);

}  // namespace tarnel::daemon
