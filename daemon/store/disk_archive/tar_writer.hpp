#pragma once

#include <cstdint>
#include <string_view>

#include "daemon/store/disk_archive/gzip_writer.hpp"

namespace tarnel::disk_archive {

// Writes a GNU tar archive (10240-byte records) into a gzip member. The caller writes each
// entry's data between begin_entry() and end_entry().
class TarWriter {
 public:
  explicit TarWriter(GzipWriter& gzip) : gzip_(gzip) {}

  // A file entry with mode 0644, owned by root, time stamp 0.
  void begin_entry(std::string_view name, std::uint64_t size, char type = '0');
  // Pads the entry's data to a whole block.
  void end_entry();
  // The two end-of-archive blocks and the record fill.
  void finish();

 private:
  GzipWriter& gzip_;
};

}  // namespace tarnel::disk_archive
