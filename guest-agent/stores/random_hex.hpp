#pragma once

#include <cstddef>
#include <string>

#include "common/error.hpp"

namespace tarnel::agent {

// Lowercase hexadecimal text of `bytes` bytes from the kernel's cryptographic random source.
common::Result<std::string> random_hex(std::size_t bytes);

}  // namespace tarnel::agent
