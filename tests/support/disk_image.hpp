#pragma once

#include <cstdint>
#include <filesystem>

namespace tarnel::test {

// A raw disk of `size` bytes that passes the VM store's checks: the first `data` bytes hold a
// non-zero pattern with the protective MBR and GPT signatures in place (once `data` reaches
// them), the rest is zeros left as a hole. Throws when the file cannot be written.
void write_disk_image(const std::filesystem::path& path, std::uint64_t size,
                      std::uint64_t data = 1024);

}  // namespace tarnel::test
