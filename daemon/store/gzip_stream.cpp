/*
 * GzipStream inflates an in-memory gzip member, feeding zlib 32 KiB input slices as output is
 * requested. Input that runs out mid-member reads as end of stream. LimitedStream wraps a
 * GzipStream, counting the bytes passed through and reporting end once its budget is spent.
 */
#include "daemon/store/gzip_stream.hpp"

#include <algorithm>
#include <string>

namespace tarnel::daemon::alpine {
namespace {

// Input is handed to the decoder in slices of this size, as from a buffered reader.
constexpr std::size_t kInputBuffer = 32 * 1024;
// Adding 16 to the window bits makes zlib expect a gzip header and trailer, not zlib or raw
// deflate.
constexpr int kGzipOnly = 16 + MAX_WBITS;

std::string decoder_message(const z_stream& stream, int status) {
  std::string text =
      stream.msg != nullptr ? stream.msg : "gzip decoding failed (" + std::to_string(status) + ")";
  // Both trailer mismatches (CRC-32 and length) are reported with one message.
  if (text == "incorrect data check" || text == "incorrect length check") {
    return "corrupt gzip stream does not have a matching checksum";
  }
  return text;
}

}  // namespace

GzipStream::GzipStream(std::span<const std::byte> input) : input_(input) {
  inflateInit2(&stream_, kGzipOnly);
}

GzipStream::~GzipStream() { inflateEnd(&stream_); }

common::Result<std::size_t> GzipStream::read(std::span<std::byte> buffer) {
  // After the member ends, every read returns 0.
  if (complete_ || buffer.empty()) return 0;
  stream_.next_out = reinterpret_cast<Bytef*>(buffer.data());
  stream_.avail_out = static_cast<uInt>(buffer.size());
  // Loops until at least one byte is produced. It returns 0 only at the member's end or when the
  // input runs out first.
  while (stream_.avail_out == buffer.size()) {
    if (stream_.avail_in == 0) {
      if (input_.empty()) return 0;  // cut short: no more input
      auto slice = input_.first(std::min(kInputBuffer, input_.size()));
      input_ = input_.subspan(slice.size());
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(slice.data()));
      stream_.avail_in = static_cast<uInt>(slice.size());
    }
    int status = inflate(&stream_, Z_NO_FLUSH);
    if (status == Z_STREAM_END) {
      complete_ = true;
      break;
    }
    if (status != Z_OK && status != Z_BUF_ERROR)
      return common::fail(decoder_message(stream_, status));
  }
  return buffer.size() - stream_.avail_out;
}

common::Result<std::size_t> LimitedStream::read(std::span<std::byte> buffer) {
  // The read is capped at the bytes left. With nothing left, it returns 0 without touching the
  // source, and ended_ then reads true.
  auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
  auto count = wanted == 0 ? common::Result<std::size_t>(0) : source_.read(buffer.first(wanted));
  if (!count) return count;
  left_ -= *count;
  ended_ = *count == 0;
  return count;
}

}  // namespace tarnel::daemon::alpine
