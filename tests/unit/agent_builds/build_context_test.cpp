/*
 * Checks unpack_context and locate_dockerfile against tar archives and directory trees built on
 * the spot. write_tar turns a list of Entry values into a pax tar file with the chosen compression
 * filter, and each test unpacks it into a fresh context directory inside a TempDir. The tests
 * cover plain and compressed archives with links, members that would land outside the context, a
 * size limit, input that is no archive, and which Dockerfile names resolve to a file inside the
 * context. Failures are judged by the error message of the returned result.
 */
#include "guest-agent/builds/build_context.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_text.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent::builds {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using ::testing::HasSubstr;

// One archive member to write: a regular file by default, a directory or symlink by its type, or a
// hard link, which keeps type AE_IFREG and names an earlier member in link.
struct Entry {
  std::string path;
  std::string content;  // a file's bytes
  mode_t type = AE_IFREG;
  std::string link;  // a symbolic or hard link's target
  // Set only by hard(); write_tar tests it before the type, since a hard link's type is AE_IFREG
  // too.
  bool hard_link = false;

  static Entry file(std::string path, std::string content) {
    return Entry{std::move(path), std::move(content), AE_IFREG, "", false};
  }
  static Entry directory(std::string path) {
    return Entry{std::move(path), "", AE_IFDIR, "", false};
  }
  static Entry symlink(std::string path, std::string target) {
    return Entry{std::move(path), "", AE_IFLNK, std::move(target), false};
  }
  static Entry hard(std::string path, std::string target) {
    return Entry{std::move(path), "", AE_IFREG, std::move(target), true};
  }
};

// A tar archive of the entries, compressed with `filter` (ARCHIVE_FILTER_NONE, _GZIP, ...).
void write_tar(const fs::path& path, const std::vector<Entry>& entries, int filter) {
  archive* writer = archive_write_new();
  // Restricted pax writes ustar headers and adds pax extensions only where a member needs them.
  archive_write_set_format_pax_restricted(writer);
  archive_write_add_filter(writer, filter);
  ASSERT_EQ(archive_write_open_filename(writer, path.c_str()), ARCHIVE_OK);
  for (const auto& item : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, item.path.c_str());
    // Directories get 0755 and everything else 0644; the tests only read files back, so the mode
    // is not checked.
    archive_entry_set_perm(entry, item.type == AE_IFDIR ? 0755 : 0644);
    archive_entry_set_filetype(entry, item.type);
    // Checked first so that a hard link gets no size, as it carries no data of its own.
    if (item.hard_link) {
      archive_entry_set_hardlink(entry, item.link.c_str());
    } else if (item.type == AE_IFLNK) {
      archive_entry_set_symlink(entry, item.link.c_str());
    } else if (item.type == AE_IFREG) {
      archive_entry_set_size(entry, item.content.size());
    }
    archive_write_header(writer, entry);
    // Only regular files have content, so directories and links get a header alone.
    if (!item.content.empty()) archive_write_data(writer, item.content.data(), item.content.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compression filter and the archive's end marker; the file is incomplete
  // before this.
  archive_write_close(writer);
  archive_write_free(writer);
}

TEST(BuildContext, UnpacksPlainAndCompressedContexts) {
  // The same archive is written with each filter, so unpacking must recognise the compression
  // without being told.
  for (const int filter :
       {ARCHIVE_FILTER_NONE, ARCHIVE_FILTER_GZIP, ARCHIVE_FILTER_BZIP2, ARCHIVE_FILTER_XZ}) {
    // A new TempDir on each pass keeps one filter's output from satisfying the next pass.
    TempDir work;
    // Member paths mix a ./ prefix, a directory, a symlink relative to app/ and a hard link whose
    // target is named from the archive root.
    write_tar(work / "context.tar",
              {Entry::file("./Dockerfile", "FROM busybox\n"), Entry::directory("app/"),
               Entry::file("app/run.sh", "echo hi\n"), Entry::symlink("app/link", "run.sh"),
               Entry::hard("app/same", "app/run.sh")},
              filter);
    fs::create_directory(work / "context");
    // Streaming filter prints the filter's number when unpacking fails.
    ASSERT_TRUE(unpack_context(work / "context.tar", work / "context")) << filter;
    EXPECT_EQ(test::file_text(work / "context/Dockerfile"), "FROM busybox\n");
    // file_text follows the link, which resolves against app/, so app/link reads run.sh's bytes.
    EXPECT_EQ(test::file_text(work / "context/app/link"), "echo hi\n");
    // The hard link reads the same bytes although its own entry carried none.
    EXPECT_EQ(test::file_text(work / "context/app/same"), "echo hi\n");
  }
}

// One way out per case: a leading .., an absolute path, a .. reached after a component, a symlink
// to the parent that a later file is written through, and a hard link to a path above the context.
TEST(BuildContext, RefusesWhatWouldLandOutsideTheContext) {
  const std::vector<std::vector<Entry>> hostile = {
      {Entry::file("../escaped", "x")},
      {Entry::file("/etc/escaped", "x")},
      {Entry::file("a/../../escaped", "x")},
      {Entry::symlink("out", ".."), Entry::file("out/escaped", "x")},
      {Entry::hard("same", "../outside")},
  };
  for (const auto& entries : hostile) {
    TempDir work;
    write_tar(work / "context.tar", entries, ARCHIVE_FILTER_NONE);
    fs::create_directory(work / "context");
    const auto unpacked = unpack_context(work / "context.tar", work / "context");
    // The last entry's path names the failing case.
    ASSERT_FALSE(unpacked) << entries.back().path;
    EXPECT_THAT(unpacked.error().message(), HasSubstr("invalid build context"));
    // For the relative cases the escape would land at work/escaped; its absence shows nothing was
    // written before the refusal.
    EXPECT_FALSE(fs::exists(work / "escaped"));
  }
}

TEST(BuildContext, RefusesAContextAboveTheLimitAndGarbage) {
  TempDir work;
  write_tar(work / "context.tar",
            {Entry::file("a", std::string(600, 'a')), Entry::file("b", std::string(600, 'b'))},
            ARCHIVE_FILTER_GZIP);
  fs::create_directory(work / "context");
  // The two files hold 1200 bytes together, above the limit of 1000 passed as the third argument.
  const auto too_large = unpack_context(work / "context.tar", work / "context", 1000);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "build context exceeds 2 GiB");

  // Plain text instead of an archive: unpacking must fail with the same invalid-context error as
  // the hostile archives.
  std::FILE* garbage = std::fopen((work / "garbage.tar").c_str(), "w");
  std::fputs("not an archive at all, but long enough to be looked at as one", garbage);
  std::fclose(garbage);
  const auto invalid = unpack_context(work / "garbage.tar", work / "context");
  ASSERT_FALSE(invalid);
  EXPECT_THAT(invalid.error().message(), HasSubstr("invalid build context"));
}

// Empty files suffice, since only their place in the tree matters; secret lies beside the context,
// not inside it.
TEST(BuildContext, FindsOnlyDockerfilesInsideTheContext) {
  TempDir work;
  fs::create_directories(work / "context/sub");
  for (const auto* name : {"context/Dockerfile", "context/sub/Build.docker", "secret"}) {
    std::FILE* file = std::fopen((work / name).c_str(), "w");
    std::fclose(file);
  }
  // From context/sub, ../../secret resolves to work/secret, outside the context.
  fs::create_symlink("../../secret", work / "context/sub/escape");
  const auto context = work / "context";
  // An empty name selects Dockerfile at the context root, and the result is compared as a
  // canonical path.
  EXPECT_EQ(locate_dockerfile(context, "").value(), fs::canonical(context / "Dockerfile"));
  EXPECT_EQ(locate_dockerfile(context, "sub/Build.docker").value(),
            fs::canonical(context / "sub/Build.docker"));
  // Refused in turn: a parent path, an absolute path, a symlink leading out, a missing name and a
  // directory; each message repeats the name exactly as given.
  for (const auto* refused : {"../secret", "/etc/passwd", "sub/escape", "missing", "sub"}) {
    const auto located = locate_dockerfile(context, refused);
    ASSERT_FALSE(located) << refused;
    EXPECT_EQ(located.error().message(),
              "Cannot locate specified Dockerfile: " + std::string(refused) +
                  " (it must be a file inside the build context)");
  }
}

}  // namespace
}  // namespace tarnel::agent::builds
