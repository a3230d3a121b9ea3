#include "daemon/store/sparse.hpp"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/durable_file.hpp"

namespace tarnel::daemon::sparse {
namespace {

// Zeros are detected per block: a block of zeros becomes a hole.
constexpr std::size_t kBlockSize = 64 * 1024;
// What the reading stage hands to the writing stage at a time, and how many such chunks may be
// in flight: enough for the two stages to overlap, small enough to stay cache-friendly.
constexpr std::size_t kChunkSize = 16 * kBlockSize;
constexpr std::size_t kChunksInFlight = 4;

bool all_zero(std::span<const std::byte> block) {
  // All zeros means: the first byte is zero and every byte equals the next one. memcmp of the
  // block against itself shifted by one checks that at memory speed without a zero buffer.
  return block.empty() || (block[0] == std::byte{0} &&
                           std::memcmp(block.data(), block.data() + 1, block.size() - 1) == 0);
}

struct Chunk {
  std::vector<std::byte> bytes;
  std::size_t size = 0;  // 0: the stream has ended
  std::optional<common::Error> error;
};

// Chunks passed from the reading thread to the writing one, and empty ones passed back, so that
// reading the next chunk overlaps writing the last, as the two ends of a pipeline would.
class Handover {
 public:
  // Blocks while the writer is behind; nullopt once the writer has given up.
  std::optional<Chunk> take_empty() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock,
                  [&] { return abandoned_ || !empty_.empty() || allocated_ < kChunksInFlight; });
    if (abandoned_) return std::nullopt;
    if (empty_.empty()) {
      ++allocated_;
      Chunk chunk;
      chunk.bytes.resize(kChunkSize);
      return chunk;
    }
    auto chunk = std::move(empty_.front());
    empty_.pop_front();
    return chunk;
  }
  void pass_full(Chunk chunk) {
    std::lock_guard lock(mutex_);
    full_.push_back(std::move(chunk));
    changed_.notify_all();
  }
  Chunk take_full() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !full_.empty(); });
    auto chunk = std::move(full_.front());
    full_.pop_front();
    return chunk;
  }
  void give_back(Chunk chunk) {
    std::lock_guard lock(mutex_);
    chunk.size = 0;
    empty_.push_back(std::move(chunk));
    changed_.notify_all();
  }
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> full_;
  std::deque<Chunk> empty_;
  std::size_t allocated_ = 0;
  bool abandoned_ = false;
};

// Fills chunks from `read` until the stream ends or fails; the last chunk passed says which.
void read_stage(const Reader& read, Handover& handover) {
  for (;;) {
    auto chunk = handover.take_empty();
    if (!chunk) return;
    bool ended = false;
    while (chunk->size < chunk->bytes.size()) {
      auto count = read(std::span(chunk->bytes).subspan(chunk->size));
      if (!count) {
        chunk->error = count.error();
        break;
      }
      if (*count == 0) {
        ended = true;
        break;
      }
      chunk->size += *count;
    }
    const bool failed = chunk->error.has_value();
    const bool ended_after_bytes = ended && chunk->size > 0;
    // A chunk without bytes marks the end, one with an error the failure.
    handover.pass_full(std::move(*chunk));
    if (ended_after_bytes) handover.pass_full(Chunk{});
    if (ended || failed) return;
  }
}

common::Result<void> skip(int fd, std::size_t count) {
  if (::lseek(fd, static_cast<off_t>(count), SEEK_CUR) < 0)
    return std::unexpected(common::Error::last_os_error());
  return {};
}

// Writes the chunk's runs of data blocks and seeks over its blocks of zeros.
common::Result<void> write_chunk(int fd, std::span<const std::byte> chunk) {
  std::size_t run_start = 0;
  std::size_t offset = 0;
  auto flush_run = [&]() -> common::Result<void> {
    if (offset == run_start) return {};
    return common::write_all(fd, chunk.subspan(run_start, offset - run_start));
  };
  while (offset < chunk.size()) {
    const auto block = chunk.subspan(offset, std::min(kBlockSize, chunk.size() - offset));
    if (all_zero(block)) {
      if (auto written = flush_run(); !written) return written;
      if (auto skipped = skip(fd, block.size()); !skipped) return skipped;
      offset += block.size();
      run_start = offset;
    } else {
      offset += block.size();
    }
  }
  return flush_run();
}

}  // namespace

common::Result<std::uint64_t> copy(const Reader& read, int fd) {
  Handover handover;
  std::thread reader([&] { read_stage(read, handover); });
  // Whatever way this returns, the reader must not wait for a chunk that is never given back,
  // and must be gone before the handover and `read` are. (std::jthread would join by itself,
  // but LLVM's libc++, which Apple's toolchains ship, has none before LLVM 20.)
  struct Finish {
    Handover& handover;
    std::thread& reader;
    ~Finish() {
      handover.abandon();
      reader.join();
    }
  } finish{handover, reader};

  std::uint64_t total = 0;
  for (;;) {
    auto chunk = handover.take_full();
    if (chunk.error) return std::unexpected(*chunk.error);
    if (chunk.size == 0) break;
    if (auto written = write_chunk(fd, std::span(chunk.bytes).first(chunk.size)); !written)
      return std::unexpected(written.error());
    total += chunk.size;
    handover.give_back(std::move(chunk));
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
