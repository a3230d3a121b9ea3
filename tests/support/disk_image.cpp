/*
 * Writes a test disk. The first `data` bytes repeat the values 1 to 251, so none is zero, with the
 * MBR boot signature at offset 510 and the GPT header signature at 512. resize_file then sets the
 * length to `size`.
 */
#include "tests/support/disk_image.hpp"

#include <stdexcept>
#include <string>

#include "common/durable_file.hpp"

namespace tarnel::test {

void write_disk_image(const std::filesystem::path& path, std::uint64_t size, std::uint64_t data) {
  std::string bytes(data, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251 + 1);
  const std::string signatures(
      "\x55\xAA"
      "EFI PART",
      10);
  // For example, data 1024 covers the 520 bytes needed, so both signatures go in; data 500 leaves
  // the pattern alone.
  if (bytes.size() >= 510 + signatures.size()) bytes.replace(510, signatures.size(), signatures);
  if (auto written = common::create_file(path, bytes); !written)
    throw std::runtime_error("writing " + path.string() + ": " + written.error().message());
  std::filesystem::resize_file(path, size);
}

}  // namespace tarnel::test
