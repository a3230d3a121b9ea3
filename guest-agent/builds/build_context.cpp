/*
 * Unpacks a tar build context with libarchive into a directory and finds the Dockerfile within it.
 * unpack_context checks each entry's path and each hard-link target before rewriting both below
 * the target directory, skips entry types other than files, directories and links, and adds up
 * declared sizes against the limit before any data is written. locate_dockerfile checks the name
 * lexically, then again after symbolic links are resolved.
 */
#include "guest-agent/builds/build_context.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <string>

namespace tarnel::agent::builds {
namespace {

namespace fs = std::filesystem;
using common::fail;
using common::Result;

// Owns a libarchive handle, freed on every return path.
struct ReadHandle {
  archive* handle = archive_read_new();
  ~ReadHandle() { archive_read_free(handle); }
};

struct DiskHandle {
  archive* handle = archive_write_disk_new();
  ~DiskHandle() { archive_write_free(handle); }
};

// A path inside the context as the archive names it: relative, without "..", "./" dropped.
bool stays_inside(std::string_view path) {
  // Any ".." part is refused, even one that would stay inside, such as "a/../b"; "./x" passes.
  if (path.starts_with('/')) return false;
  for (const auto& part : fs::path(path)) {
    if (part == "..") return false;
  }
  return true;
}

Result<void> invalid(std::string_view what, const std::string& path = {}) {
  return fail("invalid build context: " + std::string(what) + (path.empty() ? "" : " " + path));
}

// Devices, pipes and sockets fail this check and are skipped.
bool is_wanted(mode_t type) { return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK; }

// True when the path lies inside the directory, both resolved.
bool is_within(const fs::path& path, const fs::path& directory) {
  // Both paths are canonical. With root /s/ctx, /s/ctx/Dockerfile gives "Dockerfile", which is
  // within; /s/other gives "../other", which is not.
  const auto relative = path.lexically_relative(directory);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

Result<void> unpack_context(const fs::path& archive_path, const fs::path& directory,
                            std::uint64_t limit) {
  ReadHandle reader;
  archive_read_support_filter_all(reader.handle);
  archive_read_support_format_tar(reader.handle);
  archive_read_support_format_gnutar(reader.handle);
  // The empty format lets an archive with no entries unpack to an empty directory.
  archive_read_support_format_empty(reader.handle);
  if (archive_read_open_filename(reader.handle, archive_path.c_str(), 1 << 16) != ARCHIVE_OK) {
    return invalid(archive_error_string(reader.handle));
  }
  DiskHandle disk;
  // Paths through symbolic links are refused: a context must not write outside itself.
  archive_write_disk_set_options(disk.handle, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  std::uint64_t total = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.handle, &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings are accepted; only statuses worse than ARCHIVE_WARN fail.
    if (status < ARCHIVE_WARN) return invalid(archive_error_string(reader.handle));
    const std::string path = archive_entry_pathname(entry);
    // Checked on the archive's own path, before it is joined to `directory`.
    if (!stays_inside(path)) return invalid("entry outside the context:", path);
    // A hard link's entry may carry no file type of its own.
    const char* link_target = archive_entry_hardlink(entry);
    // Unwanted entries are skipped before they count towards the limit and before anything is
    // written.
    if (link_target == nullptr && !is_wanted(archive_entry_filetype(entry))) continue;
    // Sums the declared sizes of kept entries, including hard links; a negative size counts as
    // zero.
    total += static_cast<std::uint64_t>(std::max<la_int64_t>(archive_entry_size(entry), 0));
    // The check comes before the entry is written, so unpacking stops before the limit is
    // exceeded.
    if (total > limit) return fail(std::string(context_too_large));
    // Since the path is relative and has no "..", joining keeps it below `directory`.
    archive_entry_set_pathname(entry, (directory / path).c_str());
    if (link_target != nullptr) {
      if (!stays_inside(link_target)) return invalid("link outside the context:", path);
      // Only hard-link targets are rewritten; a symbolic link's target is written as the archive
      // gives it.
      archive_entry_set_hardlink(entry, (directory / link_target).c_str());
    }
    if (archive_write_header(disk.handle, entry) < ARCHIVE_WARN) {
      return invalid(archive_error_string(disk.handle));
    }
    const void* block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    int read = ARCHIVE_OK;
    // Copies each data block at its offset until the reader reports the end of the entry's data.
    while ((read = archive_read_data_block(reader.handle, &block, &size, &offset)) == ARCHIVE_OK) {
      if (archive_write_data_block(disk.handle, block, size, offset) < ARCHIVE_WARN) {
        return invalid(archive_error_string(disk.handle));
      }
    }
    // Anything other than a clean end of data is an error of the archive.
    if (read != ARCHIVE_EOF) return invalid(archive_error_string(reader.handle));
    if (archive_write_finish_entry(disk.handle) < ARCHIVE_WARN) {
      return invalid(archive_error_string(disk.handle));
    }
  }
  // The disk writer can still fail while closing, and that failure is reported too.
  if (archive_write_close(disk.handle) < ARCHIVE_WARN) {
    return invalid(archive_error_string(disk.handle));
  }
  return {};
}

Result<fs::path> locate_dockerfile(const fs::path& context, std::string_view name) {
  // An empty name means "Dockerfile".
  const std::string wanted = name.empty() ? "Dockerfile" : std::string(name);
  const auto refused = [&] {
    return fail("Cannot locate specified Dockerfile: " + wanted +
                " (it must be a file inside the build context)");
  };
  // Absolute names and names with ".." are refused before the file system is touched.
  if (!stays_inside(wanted)) return refused();
  std::error_code error;
  const auto root = fs::canonical(context, error);
  if (error) return refused();
  // canonical fails when the file does not exist. Comparing after symbolic links are resolved
  // catches a link that leads outside the context; every failure gives the same message.
  const auto resolved = fs::canonical(context / wanted, error);
  if (error || !is_within(resolved, root) || !fs::is_regular_file(resolved, error)) {
    return refused();
  }
  return resolved;
}

}  // namespace tarnel::agent::builds
