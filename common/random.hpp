#pragma once

#include <cstddef>
#include <string>

namespace tarnel::common {

// Lower-case hexadecimal text of `bytes` bytes from libcrypto's cryptographic random source.
std::string random_hex(std::size_t bytes);

// A fresh random (version 4) UUID, hyphenated lower case.
std::string random_uuid();

}  // namespace tarnel::common
