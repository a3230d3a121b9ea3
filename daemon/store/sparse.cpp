#include "daemon/store/sparse.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/durable_file.hpp"

namespace tarnel::daemon::sparse {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;

bool all_zero(std::span<const std::byte> block) {
  // All zeros means: the first byte is zero and every byte equals the next one. memcmp of the
  // block against itself shifted by one checks that at memory speed without a zero buffer.
  return block.empty() || (block[0] == std::byte{0} &&
                           std::memcmp(block.data(), block.data() + 1, block.size() - 1) == 0);
}

}  // namespace

common::Result<std::uint64_t> copy(const Reader& read, int fd) {
  std::vector<std::byte> buffer(kBlockSize);
  std::uint64_t total = 0;
  for (;;) {
    auto count = read(buffer);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
    std::span<const std::byte> block(buffer.data(), *count);
    if (all_zero(block)) {
      if (::lseek(fd, static_cast<off_t>(block.size()), SEEK_CUR) < 0) {
        return std::unexpected(common::Error::last_os_error());
      }
    } else if (auto written = common::write_all(fd, block); !written) {
      return std::unexpected(written.error());
    }
    total += block.size();
  }
  while (::ftruncate(fd, static_cast<off_t>(total)) != 0) {
    if (errno != EINTR) return std::unexpected(common::Error::last_os_error());
  }
  return total;
}

Reader file_reader(int fd) {
  return [fd](std::span<std::byte> buffer) -> common::Result<std::size_t> {
    for (;;) {
      ssize_t count = ::read(fd, buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) return std::unexpected(common::Error::last_os_error());
    }
  };
}

}  // namespace tarnel::daemon::sparse
