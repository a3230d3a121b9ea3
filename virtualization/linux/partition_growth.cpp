/*
 * Extends a GPT disk image's last partition to the end of the image file, in place. The primary
 * header and entry array are read and checked, then the new entry, both headers with their
 * checksums and the protective MBR's size are built in memory before anything is written. Any
 * condition that does not hold returns success without writing.
 */
#include "virtualization/linux/partition_growth.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include "virtualization/linux/disk.hpp"

namespace tarnel::vz::linux_sandbox {
namespace {

// Reads `size` bytes at `at` as a little-endian integer, starting from the most significant byte.
std::uint64_t get_le(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

void put_le(std::string& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i));
}

std::uint32_t crc(const std::string& bytes, std::size_t size) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(size)));
}

// A header's checksum covers its first `size` bytes with the checksum field zeroed.
void seal(std::string& header) {
  // The header size at offset 12 bounds the checksummed range, and the checksum sits at offset 16.
  auto size = static_cast<std::size_t>(get_le(header, 12, 4));
  put_le(header, 16, 0, 4);
  put_le(header, 16, crc(header, size), 4);
}

}  // namespace

common::Result<void> grow_last_partition(const std::filesystem::path& disk) {
  std::fstream file(disk, std::ios::in | std::ios::out | std::ios::binary);
  auto read_at = [&](std::uint64_t offset, std::size_t size) {
    std::string bytes(size, '\0');
    file.seekg(static_cast<std::streamoff>(offset));
    file.read(bytes.data(), static_cast<std::streamsize>(size));
    return bytes;
  };
  auto write_at = [&](std::uint64_t offset, const std::string& bytes) {
    file.seekp(static_cast<std::streamoff>(offset));
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  if (!file) return common::fail("Cannot open the disk image " + disk.string());
  std::string header = read_at(sector, sector);
  auto disk_sectors = std::filesystem::file_size(disk) / sector;
  // A missing "EFI PART" signature or a header larger than one sector counts as nothing to grow:
  // success, untouched.
  if (!file || header.compare(0, 8, "EFI PART") != 0 || get_le(header, 12, 4) > sector) return {};

  auto old_backup = get_le(header, 32, 8);
  auto old_last_usable = get_le(header, 48, 8);
  auto table_lba = get_le(header, 72, 8);
  auto table_bytes = get_le(header, 80, 4) * get_le(header, 84, 4);
  auto entry_size = get_le(header, 84, 4);
  if (entry_size < 128 || table_bytes == 0 || table_bytes > (1u << 20)) return {};
  auto table_sectors = (table_bytes + sector - 1) / sector;
  auto backup = disk_sectors - 1;
  // The backup table sits just before the backup header in the last sector: with a 32-sector table
  // on a 1000-sector image, backup is 999, the table takes 967 to 998, and last_usable is 966.
  auto last_usable = backup - 1 - table_sectors;
  if (backup <= old_backup || last_usable <= old_last_usable) return {};

  std::string table = read_at(table_lba * sector, static_cast<std::size_t>(table_bytes));
  std::size_t last_entry = table_bytes;
  // Keeps the used entry with the highest ending sector (offset 40); on a tie the earlier entry
  // stays.
  for (std::size_t at = 0; at + entry_size <= table_bytes; at += entry_size) {
    bool used = table.find_first_not_of('\0', at) < at + 16;  // a non-zero type GUID
    if (used && (last_entry == table_bytes ||
                 get_le(table, at + 40, 8) > get_le(table, last_entry + 40, 8)))
      last_entry = at;
  }
  // Only a partition that ends exactly where the old usable space ended is grown.
  if (last_entry == table_bytes || get_le(table, last_entry + 40, 8) != old_last_usable) return {};

  put_le(table, last_entry + 40, last_usable, 8);
  put_le(header, 32, backup, 8);
  put_le(header, 48, last_usable, 8);
  // The entry array's checksum at offset 88 is set before sealing, because the header checksum
  // covers it.
  put_le(header, 88, crc(table, table.size()), 4);
  seal(header);
  // The backup header swaps its own and the alternate location (offsets 24 and 32) and points at
  // the backup table.
  std::string backup_header = header;
  put_le(backup_header, 24, backup, 8);
  put_le(backup_header, 32, 1, 8);
  put_le(backup_header, 72, last_usable + 1, 8);
  seal(backup_header);
  // The protective MBR's partition covers the disk, as far as 32 bits of sectors reach.
  std::string mbr_size(4, '\0');
  put_le(mbr_size, 0, std::min<std::uint64_t>(disk_sectors - 1, 0xffffffff), 4);

  write_at(table_lba * sector, table);
  write_at(sector, header);
  write_at((last_usable + 1) * sector, table);
  write_at(backup * sector, backup_header);
  // Zeroes the old backup header so that no stale copy stays mid-disk.
  write_at(old_backup * sector, std::string(sector, '\0'));
  // Offset 458 is the size field of the MBR's first entry, which starts at sector 1, hence
  // disk_sectors - 1.
  write_at(446 + 12, mbr_size);
  file.flush();
  if (!file) return common::fail("Cannot write the disk image " + disk.string());
  return {};
}

}  // namespace tarnel::vz::linux_sandbox
