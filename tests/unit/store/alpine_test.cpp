/*
 * Checks extraction of the Alpine disk from its gzip-compressed tar archive, using both the
 * built-in archive and hand-built ones. Helpers build archives with a GzipWriter wrapped by a
 * TarWriter and write each disk body as a blank GPT head and tail around a run of zeros. A good
 * extraction yields a temporary file that is deleted when the result is dropped. Each damaged
 * archive must be refused with its exact message and leave the target directory empty.
 */
#include "daemon/store/alpine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "daemon/store/disk_archive/blank_disk.hpp"
#include "daemon/store/disk_archive/gzip_writer.hpp"
#include "daemon/store/disk_archive/tar_writer.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon::alpine {
namespace {

namespace fs = std::filesystem;
using disk_archive::GzipWriter;
using disk_archive::TarWriter;

std::size_t entry_count(const fs::path& directory) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), {}));
}

// The GPT head and tail are always laid out for kDiskSize; only the zero run between them follows
// size, so a size of kDiskSize - 1 gives a disk one byte short.
void write_blank_disk(GzipWriter& gzip, std::uint64_t size) {
  auto disk = disk_archive::blank_gpt_disk(kDiskSize);
  gzip.write(disk.head);
  gzip.write_zeros(size - disk.head.size() - disk.tail.size());
  gzip.write(disk.tail);
}

// Builds an archive; `body` writes the tar stream and may leave it unfinished.
std::string archive(const std::function<void(GzipWriter&, TarWriter&)>& body) {
  std::ostringstream out;
  GzipWriter gzip(out);
  TarWriter tar(gzip);
  // body may leave the tar unfinished, but gzip.finish still runs, so the gzip stream stays
  // complete and only the tar content is damaged.
  body(gzip, tar);
  gzip.finish();
  return std::move(out).str();
}

// type is the tar entry type: '0' is a regular file and gets a disk body, '5' is a directory and
// gets none.
std::string disk_entry(std::string_view name, std::uint64_t size, char type = '0') {
  return archive([&](GzipWriter& gzip, TarWriter& tar) {
    tar.begin_entry(name, size, type);
    if (type == '0') write_blank_disk(gzip, size);
    tar.end_entry();
    tar.finish();
  });
}

std::string builtin_copy() {
  // Copied into a string so the damage cases can cut or flip bytes of a real archive.
  auto bytes = builtin_archive();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(BuiltinDisk, ExtractsToASparseOneGibDiskWithBootSignatures) {
  test::TempDir dir;
  fs::path path;
  {
    // The result lives only in this scope, so the check after it can see whether dropping it
    // deleted the file.
    auto disk = extract_builtin_disk(dir.path());
    ASSERT_TRUE(disk) << disk.error().message();
    path = disk->path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(path.filename().string().starts_with(".tmp"));
    struct stat info {};
    ASSERT_EQ(::fstat(disk->fd(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), kDiskSize);
    // st_blocks counts 512-byte units; less than 64 MiB allocated means most of the disk is holes.
    EXPECT_LT(static_cast<std::uint64_t>(info.st_blocks) * 512, 64u << 20);
    char signatures[10];
    // Bytes 510–511 hold the MBR boot signature 0x55 0xAA and byte 512 starts the GPT header
    // signature, so one 10-byte read covers both.
    ASSERT_EQ(::pread(disk->fd(), signatures, sizeof signatures, 510), 10);
    EXPECT_EQ(std::string_view(signatures, 10), std::string_view("\x55\xAA"
                                                                 "EFI PART",
                                                                 10));
  }
  // Dropping the result deletes the file.
  EXPECT_FALSE(fs::exists(path));
}

// One damaged archive: name becomes the test-name suffix, make builds its bytes, message is the
// exact error expected.
struct Damage {
  const char* name;
  std::function<std::string()> make;
  const char* message;
};

class DamagedArchive : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedArchive, IsRefusedAndLeavesNoFile) {
  test::TempDir dir;
  const std::string bytes = GetParam().make();
  auto disk = extract_disk(std::as_bytes(std::span(bytes)), dir.path());
  ASSERT_FALSE(disk);
  EXPECT_EQ(disk.error().message(), GetParam().message);
  // A refused extraction must not leave its temporary file behind.
  EXPECT_EQ(entry_count(dir.path()), 0u);
}

// One message for every way the single disk entry can be wrong: its name, its size or its type.
const std::string kPinned = "Alpine archive must contain one disk.raw of the pinned size";

INSTANTIATE_TEST_SUITE_P(
    Extraction, DamagedArchive,
    ::testing::Values(
        Damage{"DotSlashName", [] { return disk_entry("./disk.raw", kDiskSize); }, kPinned.c_str()},
        Damage{"OtherName", [] { return disk_entry("disk.img", kDiskSize); }, kPinned.c_str()},
        Damage{"OneByteShort", [] { return disk_entry("disk.raw", kDiskSize - 1); },
               kPinned.c_str()},
        Damage{"Directory", [] { return disk_entry("disk.raw", 0, '5'); }, kPinned.c_str()},
        Damage{"NoEntries",
               [] { return archive([](GzipWriter&, TarWriter& tar) { tar.finish(); }); },
               "Alpine archive is empty"},
        Damage{"NoBytes", [] { return archive([](GzipWriter&, TarWriter&) {}); },
               "Alpine archive is empty"},
        Damage{"Truncated",
               [] {
                 std::string bytes = builtin_copy();
                 bytes.resize(bytes.size() / 2);
                 return bytes;
               },
               "Alpine disk is truncated"},
        Damage{"ExtraEntry",
               [] {
                 return archive([](GzipWriter& gzip, TarWriter& tar) {
                   tar.begin_entry("disk.raw", kDiskSize);
                   write_blank_disk(gzip, kDiskSize);
                   tar.end_entry();
                   tar.begin_entry("extra", 5);
                   gzip.write(std::as_bytes(std::span("hello", 5)));
                   tar.end_entry();
                   tar.finish();
                 });
               },
               "Alpine archive contains unexpected extra entries"},
        Damage{"StreamReachesTheLimit",
               [] {
                 // The disk, then zero blocks until the stream is exactly as long as the limit.
                 return archive([](GzipWriter& gzip, TarWriter& tar) {
                   tar.begin_entry("disk.raw", kDiskSize);
                   write_blank_disk(gzip, kDiskSize);
                   // No end-of-archive blocks follow: zeros are added until the uncompressed total
                   // equals kDecompressionLimit exactly, so reaching the limit, not only passing
                   // it, is refused.
                   gzip.write_zeros(kDecompressionLimit - gzip.uncompressed_size());
                 });
               },
               "Alpine archive exceeds its decompression limit"},
        Damage{"BadChecksum",
               [] {
                 std::string bytes = builtin_copy();
                 // A gzip trailer is the CRC-32 followed by the 4-byte uncompressed size, so size
                 // - 8 is the first CRC byte.
                 bytes[bytes.size() - 8] ^= 1;
                 return bytes;
               },
               "corrupt gzip stream does not have a matching checksum"},
        Damage{"CutInTrailer",
               [] {
                 std::string bytes = builtin_copy();
                 // Drops the last four bytes, the trailer's length field.
                 bytes.resize(bytes.size() - 4);
                 return bytes;
               },
               "gzip stream ends before its trailer"},
        Damage{"BadHeader",
               [] {
                 std::string bytes = builtin_copy();
                 // Overwrites the first gzip magic byte.
                 bytes[0] = 'x';
                 return bytes;
               },
               "incorrect header check"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnel::daemon::alpine
