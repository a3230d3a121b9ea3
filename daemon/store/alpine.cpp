/*
 * Extracts a disk image from an in-memory gzip-compressed tar archive into a new temporary file.
 * The bytes pass through GzipStream (inflate), then LimitedStream (a cap of kDecompressionLimit),
 * then the TarSource callback into a libarchive tar reader, and finally through sparse::copy into
 * the file's descriptor. Exactly one regular entry, disk.raw of kDiskSize bytes, is accepted.
 * After that entry, the rest of the stream is drained so the gzip trailer gets verified, and the
 * file is synced before it is returned. TarSource keeps the stream's own error so that message
 * reaches the caller instead of libarchive's generic one.
 */
#include "daemon/store/alpine.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/embedded.hpp"
#include "common/log.hpp"
#include "daemon/store/gzip_stream.hpp"
#include "daemon/store/sparse.hpp"

TARNEL_DECLARE_EMBEDDED(tarnel_alpine_archive);

namespace tarnel::daemon::alpine {
namespace {

using common::fail;
using common::Result;

constexpr std::string_view kImageVersion = "3.23.6";
constexpr std::size_t kReadBlock = 64 * 1024;
constexpr std::size_t kDrainBuffer = 8 * 1024;

// What the tar reader pulls its bytes from: the limited decompressed stream. Keeps the
// stream's own error, which the tar reader would otherwise reduce to a generic one.
struct TarSource {
  explicit TarSource(LimitedStream& limited) : stream(limited) {}

  LimitedStream& stream;
  std::vector<std::byte> buffer = std::vector<std::byte>(kReadBlock);
  std::optional<common::Error> error;
};

// libarchive read callback. It hands back the source's buffer, which stays valid until the next
// call, and returns the byte count. Zero means end of data. On a stream error it records the error
// in the source and returns -1 so that libarchive fails.
la_ssize_t read_tar_source(struct archive* archive, void* client, const void** block) {
  auto& source = *static_cast<TarSource*>(client);
  auto count = source.stream.read(source.buffer);
  if (!count) {
    archive_set_error(archive, EIO, "%s", count.error().message().c_str());
    source.error = count.error();
    return -1;
  }
  *block = source.buffer.data();
  return static_cast<la_ssize_t>(*count);
}

using ArchiveReader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

// Path components the way a path comparison sees them: empty and inner "." components are
// not components, a leading "." is.
std::vector<std::string_view> components(std::string_view path) {
  // Example: "./disk.raw" gives {".", "disk.raw"}, "disk.raw/" gives {"disk.raw"} and "/a//b"
  // gives {"/", "a", "b"}. The loop runs while start <= size so that a trailing empty part is
  // examined and then dropped.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = std::min(path.find('/', start), path.size());
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && (part != "." || (start == 0 && parts.empty()))) parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

// Accepts only a regular file whose path compares equal to "disk.raw" and whose header declares
// exactly kDiskSize bytes. So "disk.raw/" passes, but "./disk.raw" and "/disk.raw" do not.
bool is_pinned_disk(struct archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  return name != nullptr && components(name) == std::vector<std::string_view>{"disk.raw"} &&
         archive_entry_filetype(entry) == AE_IFREG && archive_entry_size_is_set(entry) &&
         static_cast<std::uint64_t>(archive_entry_size(entry)) == kDiskSize;
}

// Any early return drops the temporary file created at the start. Only a fully checked and synced
// file reaches the caller.
Result<common::TemporaryFile> unpack(const GzipStream& gzip, TarSource& source,
                                     struct archive* reader,
                                     const std::filesystem::path& directory) {
  auto temporary = common::TemporaryFile::create(directory);
  if (!temporary) return temporary;

  struct archive_entry* entry = nullptr;
  int status = archive_read_next_header(reader, &entry);
  // An empty stream is read in the empty format and arrives here as EOF, giving a clear message.
  if (status == ARCHIVE_EOF) return fail("Alpine archive is empty");
  // ARCHIVE_WARN is tolerated. For worse statuses the recorded stream error takes precedence over
  // libarchive's text.
  if (status < ARCHIVE_WARN) {
    if (source.error) return std::unexpected(*source.error);
    return fail(archive_error_string(reader));
  }
  if (!is_pinned_disk(entry))
    return fail("Alpine archive must contain one disk.raw of the pinned size");

  // Adapts archive_read_data to the reader that sparse::copy expects, where 0 ends the copy.
  auto read_entry = [&](std::span<std::byte> buffer) -> Result<std::size_t> {
    la_ssize_t count = archive_read_data(reader, buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (source.error) return std::unexpected(*source.error);
    // The stream ran out (or hit the limit) inside the entry: the copy comes up short.
    if (source.stream.ended()) return 0;
    return fail(archive_error_string(reader));
  };
  auto copied = sparse::copy(read_entry, temporary->fd());
  if (!copied) return std::unexpected(copied.error());
  if (*copied != kDiskSize) return fail("Alpine disk is truncated");

  // A second header must be EOF, so a second entry or trailing garbage is rejected.
  if (archive_read_next_header(reader, &entry) != ARCHIVE_EOF) {
    return fail("Alpine archive contains unexpected extra entries");
  }

  // Read to the end so that the gzip trailer is checked.
  std::array<std::byte, kDrainBuffer> drain;
  // Reads until the stream yields 0, whether the member finished, the input ran out or the limit
  // was hit. The checks below tell these apart.
  for (;;) {
    auto count = source.stream.read(drain);
    if (!count) return std::unexpected(count.error());
    if (*count == 0) break;
  }
  // Reaching the limit exactly also counts as exceeding it, because once nothing is left the
  // limited stream returns 0 without asking the gzip stream whether more follows.
  if (source.stream.exhausted()) return fail("Alpine archive exceeds its decompression limit");
  // Input that stops before the trailer leaves the checksum unchecked.
  if (!gzip.complete()) return fail("gzip stream ends before its trailer");

  if (auto synced = common::full_sync(temporary->fd()); !synced)
    return std::unexpected(synced.error());
  return temporary;
}

}  // namespace

std::span<const std::byte> builtin_archive() {
  return TARNEL_EMBEDDED_BYTES(tarnel_alpine_archive);
}

Result<common::TemporaryFile> extract_builtin_disk(const std::filesystem::path& directory) {
  return extract_disk(builtin_archive(), directory);
}

Result<common::TemporaryFile> extract_disk(std::span<const std::byte> archive,
                                           const std::filesystem::path& directory) {
  common::log::info("tarnel_daemon::alpine", "Extracting bundled Alpine image",
                    {{"version", std::string(kImageVersion)}});
  GzipStream gzip(archive);
  LimitedStream limited(gzip, kDecompressionLimit);
  TarSource source(limited);

  // The reader is freed by archive_read_free on every return path.
  ArchiveReader reader(archive_read_new(), &archive_read_free);
  if (!reader) return fail("cannot allocate the tar reader");
  archive_read_support_format_tar(reader.get());
  // An empty stream is an archive without entries, not an unknown format.
  archive_read_support_format_empty(reader.get());
  // Opening already reads from the source to detect the format, so a stream error can surface
  // here.
  if (archive_read_open(reader.get(), &source, nullptr, read_tar_source, nullptr) != ARCHIVE_OK) {
    if (source.error) return std::unexpected(*source.error);
    return fail(archive_error_string(reader.get()));
  }
  return unpack(gzip, source, reader.get(), directory);
}

}  // namespace tarnel::daemon::alpine
