#include <gtest/gtest.h>

#include <fstream>

#include "daemon/store/disk_archive/blank_disk.hpp"
#include "tests/support/temp_dir.hpp"
#include "virtualization/linux/disk.hpp"
#include "virtualization/linux/partition_growth.hpp"

namespace tarnel::vz::linux_sandbox {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t gib = 1ull << 30;
// The partition starts at 1 MiB; the backup table and header take 33 sectors at the end.
constexpr std::uint64_t partition_start = 1ull << 20;
constexpr std::uint64_t backup_bytes = 33 * 512;

// A blank GPT disk of `image_size` copied into a disk file of `disk_size`, as a VM gets it.
fs::path disk_of(const test::TempDir& directory, std::uint64_t image_size,
                 std::uint64_t disk_size) {
  auto path = directory / "disk.raw";
  auto image = disk_archive::blank_gpt_disk(image_size);
  std::ofstream file(path, std::ios::binary);
  file.write(reinterpret_cast<const char*>(image.head.data()),
             static_cast<std::streamsize>(image.head.size()));
  file.seekp(static_cast<std::streamoff>(image_size - image.tail.size()));
  file.write(reinterpret_cast<const char*>(image.tail.data()),
             static_cast<std::streamsize>(image.tail.size()));
  file.close();
  fs::resize_file(path, disk_size);
  return path;
}

TEST(PartitionGrowth, TheLastPartitionReachesTheEndOfALargerDisk) {
  test::TempDir directory;
  auto disk = disk_of(directory, gib, 2 * gib);
  ASSERT_TRUE(grow_last_partition(disk).has_value());
  auto partition = find_partition(disk);
  ASSERT_TRUE(partition.has_value()) << partition.error().message();
  EXPECT_EQ(partition->offset, partition_start);
  EXPECT_EQ(partition->size, 2 * gib - partition_start - backup_bytes);

  // The tables it wrote are the ones a fresh disk of that size has, checksums included.
  auto fresh = disk_archive::blank_gpt_disk(2 * gib);
  std::ifstream file(disk, std::ios::binary);
  std::string head(fresh.head.size(), '\0'), tail(fresh.tail.size(), '\0');
  file.read(head.data(), static_cast<std::streamsize>(head.size()));
  file.seekg(static_cast<std::streamoff>(2 * gib - tail.size()));
  file.read(tail.data(), static_cast<std::streamsize>(tail.size()));
  EXPECT_EQ(head, std::string(reinterpret_cast<const char*>(fresh.head.data()), head.size()));
  EXPECT_EQ(tail, std::string(reinterpret_cast<const char*>(fresh.tail.data()), tail.size()));
}

TEST(PartitionGrowth, ADiskOfItsImagesSizeIsLeftAsItIs) {
  test::TempDir directory;
  auto disk = disk_of(directory, gib, gib);
  ASSERT_TRUE(grow_last_partition(disk).has_value());
  auto partition = find_partition(disk);
  ASSERT_TRUE(partition.has_value());
  EXPECT_EQ(partition->size, gib - partition_start - backup_bytes);
}

}  // namespace
}  // namespace tarnel::vz::linux_sandbox
