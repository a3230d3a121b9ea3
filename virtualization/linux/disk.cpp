/*
 * Finds the first used GPT partition of a raw disk image from the header at sector 1 and its entry
 * array, puts ext4 in that partition when its superblock lacks the magic, and builds loop mount
 * options from the same offset and size. The result of find_partition feeds the other two, which
 * use its byte offset and size unchanged.
 */
#include "virtualization/linux/disk.hpp"

#include <cstring>
#include <fstream>
#include <string>

#include "virtualization/linux/command.hpp"

namespace tarnel::vz::linux_sandbox {
namespace {

// Builds the value from the highest byte down, so bytes 01 02 read as a uint16 give 0x0201.
template <class T>
T little_endian(const char* bytes) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;)
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

bool read_at(std::ifstream& file, std::uint64_t offset, char* out, std::size_t size) {
  file.seekg(static_cast<std::streamoff>(offset));
  return static_cast<bool>(file.read(out, static_cast<std::streamsize>(size)));
}

}  // namespace

common::Result<Partition> find_partition(const std::filesystem::path& disk) {
  std::ifstream file(disk, std::ios::binary);
  char header[92];
  if (!file || !read_at(file, sector, header, sizeof header)) {
    return common::fail("Cannot read the disk image " + disk.string());
  }
  if (std::memcmp(header, "EFI PART", 8) != 0) {
    return common::fail("The disk image " + disk.string() + " has no GPT partition table");
  }
  // GPT header fields: the starting LBA of the entry array, the number of entries and the size of
  // each entry.
  auto entries_lba = little_endian<std::uint64_t>(header + 72);
  auto entry_count = little_endian<std::uint32_t>(header + 80);
  auto entry_size = little_endian<std::uint32_t>(header + 84);
  if (entry_size < 128 || entry_count == 0) {
    return common::fail("The disk image " + disk.string() + " has no GPT partition table");
  }
  std::string entry(entry_size, '\0');
  for (std::uint32_t i = 0; i < entry_count; ++i) {
    if (!read_at(file, entries_lba * sector + std::uint64_t{i} * entry_size, entry.data(),
                 entry_size))
      break;
    // npos, or any index of 16 or more, means the 16-byte type GUID is all zero.
    bool unused = entry.find_first_not_of('\0', 0) >= 16;  // an all-zero type GUID
    if (unused) continue;
    auto first = little_endian<std::uint64_t>(entry.data() + 32);
    auto last = little_endian<std::uint64_t>(entry.data() + 40);
    // Only the first used entry counts, and its LBAs span first to last inclusive: first 2048 and
    // last 4095 give offset 1048576 and size 1048576 bytes.
    if (last < first) break;
    return Partition{.offset = first * sector, .size = (last - first + 1) * sector};
  }
  return common::fail("The disk image " + disk.string() + " has no partition");
}

common::Result<void> ensure_file_system(const std::filesystem::path& disk,
                                        const Partition& partition) {
  // The ext4 superblock starts 1024 bytes into the partition; its magic is at byte 56.
  std::ifstream file(disk, std::ios::binary);
  char magic[2];
  if (!file || !read_at(file, partition.offset + 1024 + 56, magic, sizeof magic)) {
    return common::fail("Cannot read the disk image " + disk.string());
  }
  if (static_cast<unsigned char>(magic[0]) == 0x53 &&
      static_cast<unsigned char>(magic[1]) == 0xEF) {
    return {};
  }
  auto made = run_command({"mkfs.ext4", "-q", "-F", "-L", "tarnel-guest", "-E",
                           "nodiscard,offset=" + std::to_string(partition.offset), disk.string(),
                           std::to_string(partition.size / 1024) + "k"});
  if (!made) return std::unexpected(made.error());
  return {};
}

std::string loop_mount_options(const Partition& partition) {
  return "loop,offset=" + std::to_string(partition.offset) +
         ",sizelimit=" + std::to_string(partition.size);
}

}  // namespace tarnel::vz::linux_sandbox
