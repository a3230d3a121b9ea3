#include "daemon/store/sparse.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/durable_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon::sparse {
namespace {

constexpr std::size_t kBlock = 64 * 1024;

// Yields the given blocks in order, each read as much as it has room for (a read may end
// inside a block: the copy fills whole chunks, not whole blocks).
Reader blocks_reader(std::vector<std::vector<std::byte>> blocks) {
  struct Position {
    std::vector<std::vector<std::byte>> blocks;
    std::size_t block = 0;
    std::size_t offset = 0;
  };
  auto at = std::make_shared<Position>(Position{std::move(blocks)});
  return [at](std::span<std::byte> buffer) -> common::Result<std::size_t> {
    if (at->block == at->blocks.size()) return 0;
    const auto& block = at->blocks[at->block];
    const std::size_t count = std::min(buffer.size(), block.size() - at->offset);
    std::copy_n(block.begin() + static_cast<std::ptrdiff_t>(at->offset), count, buffer.begin());
    at->offset += count;
    if (at->offset == block.size()) {
      ++at->block;
      at->offset = 0;
    }
    return count;
  };
}

TEST(SparseCopy, ZeroBlocksBecomeHolesAndStillCountTowardsTheLength) {
  test::TempDir dir;
  common::File file(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  ASSERT_TRUE(file);
  std::vector<std::byte> data(kBlock, std::byte{7});
  std::vector<std::byte> zeros(kBlock);
  std::vector<std::byte> short_data(100, std::byte{9});
  // Data, 64 zero blocks, a short data block, then 16 trailing zero blocks.
  std::vector<std::vector<std::byte>> blocks = {data};
  blocks.insert(blocks.end(), 64, zeros);
  blocks.push_back(short_data);
  blocks.insert(blocks.end(), 16, zeros);

  auto total = copy(blocks_reader(blocks), file.fd());
  ASSERT_TRUE(total) << total.error().message();
  const std::uint64_t expected = 81 * kBlock + 100;
  EXPECT_EQ(*total, expected);

  struct stat info {};
  ASSERT_EQ(::fstat(file.fd(), &info), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), expected);
  EXPECT_LE(static_cast<std::uint64_t>(info.st_blocks) * 512, 4 * kBlock);
  std::byte byte{};
  ASSERT_EQ(::pread(file.fd(), &byte, 1, 65 * kBlock + 99), 1);
  EXPECT_EQ(byte, std::byte{9});
  ASSERT_EQ(::pread(file.fd(), &byte, 1, 2 * kBlock), 1);
  EXPECT_EQ(byte, std::byte{0});
}

TEST(SparseCopy, ReadErrorsStopTheCopy) {
  test::TempDir dir;
  common::File file(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
  auto failing = [](std::span<std::byte>) -> common::Result<std::size_t> {
    return common::fail("read failed");
  };
  auto total = copy(failing, file.fd());
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().message(), "read failed");
}

// Reading runs ahead of writing; a failed write must stop the copy rather than leave the
// reading side waiting for room.
TEST(SparseCopy, WriteErrorsStopTheCopyWhileDataKeepsComing) {
  test::TempDir dir;
  { common::File create(::open((dir / "out").c_str(), O_RDWR | O_CREAT | O_EXCL, 0600)); }
  common::File read_only(::open((dir / "out").c_str(), O_RDONLY));
  ASSERT_TRUE(read_only);
  auto endless = [](std::span<std::byte> buffer) -> common::Result<std::size_t> {
    std::fill(buffer.begin(), buffer.end(), std::byte{1});
    return buffer.size();
  };
  auto total = copy(endless, read_only.fd());
  ASSERT_FALSE(total);
  EXPECT_EQ(total.error().os_error().value(), EBADF);
}

}  // namespace
}  // namespace tarnel::daemon::sparse
