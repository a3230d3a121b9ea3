/*
 * Builds only the non-zero bytes of a blank GPT disk of a given size. These are a protective MBR,
 * the primary GPT header and partition table at the front, and the backup table and header at the
 * end. partition_table fills a single entry spanning the usable space. Its CRC goes into both
 * headers, and each header then checksums its own first 92 bytes. The caller writes head at offset
 * 0 and tail so that it ends at the disk's last byte, with zeros in between.
 */
#include "daemon/store/disk_archive/blank_disk.hpp"

#include <zlib.h>

#include <array>
#include <cstring>
#include <span>

namespace tarnel::disk_archive {
namespace {

constexpr std::uint64_t kSector = 512;
constexpr std::uint64_t kEntries = 128;
constexpr std::uint64_t kEntrySize = 128;
constexpr std::uint64_t kTableSectors = kEntries * kEntrySize / kSector;  // 32

// GUIDs in their on-disk byte order (the first three fields little-endian).
constexpr std::array<unsigned char, 16> kLinuxFilesystemType = {
    0xaf, 0x3d, 0xc6, 0x0f, 0x83, 0x84, 0x72, 0x47, 0x8e, 0x79, 0x3d, 0x69, 0xd8, 0x47, 0x7d, 0xe4};
// Fixed so that the build is reproducible.
constexpr std::array<unsigned char, 16> kDiskGuid = {
    0x54, 0x61, 0x72, 0x6e, 0x65, 0x6c, 0x44, 0x49, 0x81, 0x53, 0x4b, 0x00, 0x00, 0x00, 0x00, 0x01};
constexpr std::array<unsigned char, 16> kPartitionGuid = {
    0x54, 0x61, 0x72, 0x6e, 0x65, 0x6c, 0x52, 0x4f, 0x81, 0x4f, 0x54, 0x00, 0x00, 0x00, 0x00, 0x02};

// Stores the low `bytes` bytes of value, least significant first.
void put_le(std::byte* at, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) at[i] = static_cast<std::byte>(value >> (8 * i));
}

std::uint32_t crc(std::span<const std::byte> bytes) {
  return static_cast<std::uint32_t>(
      ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Only entry 0 is filled: type GUID at 0, unique GUID at 16, first and last LBA at 32 and 40, and
// the UTF-16LE name at 56. Attributes and the other 127 entries stay zero.
std::vector<std::byte> partition_table(std::uint64_t first, std::uint64_t last) {
  std::vector<std::byte> table(kEntries * kEntrySize);
  std::memcpy(table.data(), kLinuxFilesystemType.data(), 16);
  std::memcpy(table.data() + 16, kPartitionGuid.data(), 16);
  put_le(table.data() + 32, first, 8);
  put_le(table.data() + 40, last, 8);
  const char16_t name[] = u"root";
  for (std::size_t i = 0; name[i] != 0; ++i) put_le(table.data() + 56 + 2 * i, name[i], 2);
  return table;
}

// The CRC field at offset 16 is still zero when the header CRC is computed over the 92-byte header
// size, as GPT requires.
std::vector<std::byte> gpt_header(std::uint64_t current, std::uint64_t backup,
                                  std::uint64_t last_usable, std::uint64_t table_lba,
                                  std::uint32_t table_crc) {
  std::vector<std::byte> header(kSector);
  std::memcpy(header.data(), "EFI PART", 8);
  std::byte* h = header.data();
  put_le(h + 8, 0x00010000, 4);
  put_le(h + 12, 92, 4);
  put_le(h + 24, current, 8);
  put_le(h + 32, backup, 8);
  // The first usable LBA is 34: the MBR, the header and the 32 table sectors come before it.
  put_le(h + 40, 2 + kTableSectors, 8);
  put_le(h + 48, last_usable, 8);
  std::memcpy(h + 56, kDiskGuid.data(), 16);
  put_le(h + 72, table_lba, 8);
  put_le(h + 80, kEntries, 4);
  put_le(h + 84, kEntrySize, 4);
  put_le(h + 88, table_crc, 4);
  put_le(h + 16, crc(std::span(header).first(92)), 4);
  return header;
}

}  // namespace

BlankDisk blank_gpt_disk(std::uint64_t size) {
  // For 1 GiB: 2097152 sectors, so last_lba is 2097151, last_usable is 2097118 and the backup
  // table starts at 2097119.
  const std::uint64_t last_lba = size / kSector - 1;
  const std::uint64_t last_usable = last_lba - 1 - kTableSectors;
  const std::uint64_t first_partition = 2048;  // 1 MiB aligned
  auto table = partition_table(first_partition, last_usable);
  const std::uint32_t table_crc = crc(table);

  BlankDisk disk;
  // Head: MBR, header and table, which is 34 sectors or 17408 bytes.
  disk.head.resize((2 + kTableSectors) * kSector);
  std::byte* mbr = disk.head.data();
  // One protective partition of type 0xEE covering the disk (capped at 32-bit sectors).
  std::byte* entry = mbr + 446;
  put_le(entry + 1, 0x000200, 3);  // CHS of LBA 1
  entry[4] = std::byte{0xee};
  put_le(entry + 5, 0xffffff, 3);
  // The protective partition starts at LBA 1. Its sector count is last_lba, clamped to 32 bits.
  put_le(entry + 8, 1, 4);
  put_le(entry + 12, std::min<std::uint64_t>(last_lba, 0xffffffff), 4);
  mbr[510] = std::byte{0x55};
  mbr[511] = std::byte{0xaa};
  auto primary = gpt_header(1, last_lba, last_usable, 2, table_crc);
  std::memcpy(disk.head.data() + kSector, primary.data(), kSector);
  std::memcpy(disk.head.data() + 2 * kSector, table.data(), table.size());

  // The backup header sits on the last LBA and points back to LBA 1, with its table in the 32
  // sectors just before it. So tail is 16896 bytes.
  auto backup = gpt_header(last_lba, 1, last_usable, last_lba - kTableSectors, table_crc);
  disk.tail = table;
  disk.tail.insert(disk.tail.end(), backup.begin(), backup.end());
  return disk;
}

}  // namespace tarnel::disk_archive
