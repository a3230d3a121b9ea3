#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarnel::daemon {

bool is_valid_utf8(std::string_view bytes);

// Decodes bytes as UTF-8, putting U+FFFD in place of each invalid sequence.
std::string utf8_lossy(std::string_view bytes);

// The first `hex_digits` lower-case hexadecimal digits of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes, std::size_t hex_digits = 64);

// Removes a file; one that is already gone is fine.
common::Result<void> remove_if_present(const std::filesystem::path& path);

}  // namespace tarnel::daemon
