#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.hpp"

namespace tarnel::daemon::alpine {

// Decompresses one gzip member held in memory, checking its header and its trailer (CRC-32
// and length). Input that ends before the member does reads as end of stream; complete()
// tells the two apart.
class GzipStream {
 public:
  explicit GzipStream(std::span<const std::byte> input);
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;
  ~GzipStream();

  common::Result<std::size_t> read(std::span<std::byte> buffer);
  // The member's trailer has been read and verified.
  bool complete() const { return complete_; }

 private:
  std::span<const std::byte> input_;
  z_stream stream_{};
  bool complete_ = false;
};

// Reads from a stream until `limit` bytes have come through, then reports end of stream.
class LimitedStream {
 public:
  LimitedStream(GzipStream& source, std::uint64_t limit) : source_(source), left_(limit) {}

  common::Result<std::size_t> read(std::span<std::byte> buffer);
  bool exhausted() const { return left_ == 0; }
  // The last read returned end of stream.
  bool ended() const { return ended_; }

 private:
  GzipStream& source_;
  std::uint64_t left_;
  bool ended_ = false;
};

}  // namespace tarnel::daemon::alpine
