#pragma once

#include <filesystem>
#include <string>

namespace tarnel::test {

// Everything a file holds, byte for byte; empty when it cannot be read.
std::string file_text(const std::filesystem::path& path);

}  // namespace tarnel::test
