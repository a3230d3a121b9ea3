/*
 * Writes a gzip member by hand. The constructor writes the header, raw deflate (window bits -15)
 * forms the body, and finish() appends the CRC-32 and size trailer. Ordinary bytes go through
 * zlib. write_zeros() instead copies a once-compressed 1 MiB zero chunk for each whole MiB and
 * folds its CRC in with crc32_combine. The compressor never sees spliced bytes, so it is flushed
 * to a byte boundary before a splice. Before the next real write it is reset with the last 32 KiB,
 * tracked in window_, as its dictionary. finish() must be called once, after all writes.
 */
#include "daemon/store/disk_archive/gzip_writer.hpp"

#include <array>
#include <stdexcept>
#include <string>

namespace tarnel::disk_archive {
namespace {

constexpr std::size_t kWindowSize = 32 * 1024;
constexpr std::size_t kZeroChunkSize = 1024 * 1024;

// Z_BUF_ERROR is accepted because deflate returns it when it cannot make progress, such as a flush
// with nothing pending.
void check(int status, const char* what) {
  if (status != Z_OK && status != Z_BUF_ERROR && status != Z_STREAM_END) {
    throw std::runtime_error(std::string(what) + " failed: " + std::to_string(status));
  }
}

// Raw deflate of one chunk of zeros, ending on a byte boundary with a non-final block. It
// refers to nothing before itself, so it decodes the same wherever it is spliced in.
struct ZeroChunk {
  std::vector<unsigned char> deflated;
  std::uint32_t crc = 0;

  // A full flush ends the chunk on a byte boundary and clears deflate's history, so the block
  // needs no preceding data. The extra 64 bytes leave room for the flush marker.
  ZeroChunk() {
    std::vector<unsigned char> zeros(kZeroChunkSize, 0);
    crc = static_cast<std::uint32_t>(::crc32(0, zeros.data(), static_cast<uInt>(zeros.size())));
    z_stream stream{};
    check(deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), "deflateInit2");
    deflated.resize(deflateBound(&stream, zeros.size()) + 64);
    stream.next_in = zeros.data();
    stream.avail_in = static_cast<uInt>(zeros.size());
    stream.next_out = deflated.data();
    stream.avail_out = static_cast<uInt>(deflated.size());
    check(deflate(&stream, Z_FULL_FLUSH), "deflate");
    if (stream.avail_in != 0) throw std::runtime_error("zero chunk did not fit");
    deflated.resize(deflated.size() - stream.avail_out);
    deflateEnd(&stream);
  }
};

const ZeroChunk& zero_chunk() {
  // Compressed once per process, on first use.
  static const ZeroChunk chunk;
  return chunk;
}

}  // namespace

GzipWriter::GzipWriter(std::ostream& out) : out_(out) {
  check(deflateInit2(&stream_, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), "deflateInit2");
  // Header: magic, deflate, no flags, no time stamp, maximum compression, Unix.
  constexpr std::array<unsigned char, 10> header = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 2, 3};
  out_.write(reinterpret_cast<const char*>(header.data()), header.size());
}

GzipWriter::~GzipWriter() { deflateEnd(&stream_); }

void GzipWriter::deflate_input(std::span<const std::byte> bytes, int flush) {
  std::array<unsigned char, 64 * 1024> buffer;
  stream_.next_in = reinterpret_cast<Bytef*>(const_cast<std::byte*>(bytes.data()));
  stream_.avail_in = static_cast<uInt>(bytes.size());
  // Repeats while the output buffer came back full (more may be pending) or input remains.
  do {
    stream_.next_out = buffer.data();
    stream_.avail_out = buffer.size();
    check(deflate(&stream_, flush), "deflate");
    out_.write(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream_.avail_out);
  } while (stream_.avail_out == 0 || stream_.avail_in != 0);
}

void GzipWriter::remember(std::span<const std::byte> bytes) {
  // Example: 40 KiB in keeps its last 32 KiB. 10 KiB appended to a full window is trimmed back to
  // 32 KiB.
  if (bytes.size() >= kWindowSize) bytes = bytes.last(kWindowSize);
  window_.insert(window_.end(), bytes.begin(), bytes.end());
  if (window_.size() > kWindowSize) {
    window_.erase(window_.begin(), window_.end() - kWindowSize);
  }
}

void GzipWriter::write(std::span<const std::byte> bytes) {
  // Set only by a splice and cleared here, so a reset happens once per run of spliced zeros.
  if (spliced_since_reset_) {
    // The compressor has not seen the spliced zeros: restart it with the real window.
    deflateReset(&stream_);
    deflateSetDictionary(&stream_, reinterpret_cast<const Bytef*>(window_.data()),
                         static_cast<uInt>(window_.size()));
    spliced_since_reset_ = false;
  }
  constexpr std::size_t kStep = 1 << 30;  // avail_in is 32-bit
  for (std::size_t offset = 0; offset < bytes.size(); offset += kStep) {
    deflate_input(bytes.subspan(offset, std::min(kStep, bytes.size() - offset)), Z_NO_FLUSH);
  }
  crc_ = static_cast<std::uint32_t>(
      ::crc32(crc_, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
  size_ += bytes.size();
  remember(bytes);
}

void GzipWriter::write_zeros(std::uint64_t count) {
  static const std::vector<std::byte> zeros(kZeroChunkSize);
  if (count >= kZeroChunkSize) {
    // Bring the compressed stream to a byte boundary, then splice whole chunks.
    if (!spliced_since_reset_) deflate_input({}, Z_FULL_FLUSH);
    const auto& chunk = zero_chunk();
    for (; count >= kZeroChunkSize; count -= kZeroChunkSize) {
      out_.write(reinterpret_cast<const char*>(chunk.deflated.data()), chunk.deflated.size());
      crc_ = static_cast<std::uint32_t>(::crc32_combine(crc_, chunk.crc, kZeroChunkSize));
      size_ += kZeroChunkSize;
    }
    // A whole chunk is 1 MiB of zeros, so the last 32 KiB of data are zeros too.
    remember(std::span(zeros).first(kWindowSize));
    spliced_since_reset_ = true;
  }
  // The remainder under 1 MiB is compressed normally. For example, 1.5 MiB becomes one splice plus
  // 512 KiB deflated.
  if (count > 0) write(std::span(zeros).first(count));
}

void GzipWriter::finish() {
  if (spliced_since_reset_) {
    // No dictionary is needed here since no data follows, only the final empty block.
    deflateReset(&stream_);
    spliced_since_reset_ = false;
  }
  deflate_input({}, Z_FINISH);
  std::array<unsigned char, 8> trailer;
  // The length is stored modulo 2^32, least significant byte first.
  for (int i = 0; i < 4; ++i) {
    trailer[i] = static_cast<unsigned char>(crc_ >> (8 * i));
    trailer[4 + i] = static_cast<unsigned char>(size_ >> (8 * i));
  }
  out_.write(reinterpret_cast<const char*>(trailer.data()), trailer.size());
}

}  // namespace tarnel::disk_archive
