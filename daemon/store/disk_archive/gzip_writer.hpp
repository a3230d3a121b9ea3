#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

namespace tarnel::disk_archive {

// Writes one gzip member to a stream. Long runs of zeros are cheap: write_zeros() splices in
// a deflate block that was compressed once, so a mostly empty 1 GiB disk packs in well under
// a second instead of deflating every byte.
class GzipWriter {
 public:
  explicit GzipWriter(std::ostream& out);
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;
  ~GzipWriter();

  void write(std::span<const std::byte> bytes);
  void write_zeros(std::uint64_t count);
  // Ends the deflate stream and writes the trailer (CRC-32 and length).
  void finish();

  std::uint64_t uncompressed_size() const { return size_; }

 private:
  void deflate_input(std::span<const std::byte> bytes, int flush);
  void remember(std::span<const std::byte> bytes);

  std::ostream& out_;
  z_stream stream_{};
  std::uint32_t crc_ = 0;
  std::uint64_t size_ = 0;
  // The last 32 KiB of uncompressed data: the deflate window to restart from after a splice.
  std::vector<std::byte> window_;
  bool spliced_since_reset_ = false;
};

}  // namespace tarnel::disk_archive
