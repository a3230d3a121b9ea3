/*
 * Writes tar headers and padding through a GzipWriter. The caller writes each entry's data
 * straight to the same writer between begin_entry() and end_entry(). Padding is derived from the
 * writer's uncompressed size, so the archive must start at the member's first byte.
 */
#include "daemon/store/disk_archive/tar_writer.hpp"

#include <array>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tarnel::disk_archive {
namespace {

constexpr std::uint64_t kBlock = 512;
constexpr std::uint64_t kRecord = 10240;

template <std::size_t N>
void put(std::array<char, 512>& header, std::size_t offset, const char (&text)[N]) {
  std::memcpy(header.data() + offset, text, N - 1);
}

void put_octal(std::array<char, 512>& header, std::size_t offset, std::size_t width,
               std::uint64_t value) {
  // Writes width-1 zero-padded octal digits and a NUL. For example, a size of 2^30 becomes
  // "10000000000" in the 12-byte field.
  std::snprintf(header.data() + offset, width, "%0*llo", static_cast<int>(width - 1),
                static_cast<unsigned long long>(value));
}

}  // namespace

void TarWriter::begin_entry(std::string_view name, std::uint64_t size, char type) {
  if (name.size() > 100) throw std::invalid_argument("tar entry name too long");
  std::array<char, 512> header{};
  std::memcpy(header.data(), name.data(), name.size());
  put_octal(header, 100, 8, 0644);
  put_octal(header, 108, 8, 0);
  put_octal(header, 116, 8, 0);
  put_octal(header, 124, 12, size);
  put_octal(header, 136, 12, 0);
  header[156] = type;
  put(header, 257, "ustar  ");  // GNU magic and version, NUL-terminated by the zero fill
  put(header, 265, "root");
  put(header, 297, "root");
  // The checksum is summed with its own field set to spaces, then stored as six octal digits, a
  // NUL and a space.
  std::memset(header.data() + 148, ' ', 8);
  unsigned checksum = 0;
  for (char c : header) checksum += static_cast<unsigned char>(c);
  std::snprintf(header.data() + 148, 8, "%06o", checksum);
  header[155] = ' ';
  gzip_.write(std::as_bytes(std::span(header)));
}

void TarWriter::end_entry() {
  // Example: 512 header bytes plus 2^30 data bytes is already a whole number of blocks, so the
  // fill is 0.
  std::uint64_t fill = (kBlock - gzip_.uncompressed_size() % kBlock) % kBlock;
  gzip_.write_zeros(fill);
}

void TarWriter::finish() {
  gzip_.write_zeros(2 * kBlock);
  // Example: 512 + 2^30 + 1024 bytes leaves 7680 modulo 10240, so 2560 zero bytes complete the
  // record.
  gzip_.write_zeros((kRecord - gzip_.uncompressed_size() % kRecord) % kRecord);
}

}  // namespace tarnel::disk_archive
