/*
 * Exercises the durable file helpers in a fresh temporary directory. replace_file writes new
 * content with mode 0600 and leaves no temporary file behind, even when it fails. create_file
 * refuses any name that already exists. TemporaryFile removes itself unless it is persisted, and a
 * bounded read_file stops at its bound. Counting directory entries after each step shows what was
 * left on disk.
 */
#include "common/durable_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "tests/support/file_status.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::common {
namespace {

namespace fs = std::filesystem;

// Counts every entry directly in the directory, hidden temporary files included, so a leftover
// shows up as one extra.
std::size_t entry_count(const fs::path& directory) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory), {}));
}

TEST(DurableFile, ReplaceCreatesThenReplacesWithPrivateModeAndNoLeftovers) {
  test::TempDir dir;
  const fs::path target = dir / "config.json";

  ASSERT_TRUE(replace_file(target, "first"));
  EXPECT_EQ(common::read_file(target).value_or(""), "first");
  EXPECT_EQ(test::file_mode(target), 0600u);

  ASSERT_TRUE(replace_file(target, "second, longer"));
  EXPECT_EQ(common::read_file(target).value_or(""), "second, longer");
  // One entry means the second replace wrote the longer text without leaving its temporary file
  // beside the target.
  EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(DurableFile, ReplaceFailureLeavesTargetAndNoTemporaryFile) {
  test::TempDir dir;
  const fs::path target = dir / "file";
  ASSERT_TRUE(replace_file(target, "kept"));

  // A directory in the way makes the final rename fail after the temporary file was written.
  const fs::path blocked = dir / "blocked";
  fs::create_directories(blocked / "child");
  auto replaced = replace_file(blocked, "lost");
  ASSERT_FALSE(replaced);
  EXPECT_TRUE(replaced.error().os_error());
  EXPECT_EQ(common::read_file(target).value_or(""), "kept");
  // Two entries, "file" and "blocked": the temporary file written for the failed rename was
  // removed.
  EXPECT_EQ(entry_count(dir.path()), 2u);

  auto missing_parent = replace_file(dir / "missing" / "file", "x");
  ASSERT_FALSE(missing_parent);
  EXPECT_EQ(missing_parent.error().os_error().value(), ENOENT);

  // The root path has no parent directory, so the failure carries a plain message instead of an OS
  // error code.
  auto root = replace_file("/", "x");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "path has no parent");
}

TEST(DurableFile, CreateIsExclusive) {
  test::TempDir dir;
  const fs::path target = dir / "meta-data";
  ASSERT_TRUE(create_file(target, "one"));
  EXPECT_EQ(common::read_file(target).value_or(""), "one");
  EXPECT_EQ(test::file_mode(target), 0600u);

  auto again = create_file(target, "two");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_error().value(), EEXIST);
  EXPECT_EQ(common::read_file(target).value_or(""), "one");

  // A dangling symlink counts as existing too.
  fs::create_symlink(dir / "nowhere", dir / "link");
  // Had create_file followed the link it would have made dir/nowhere, and the next check shows it
  // did not.
  EXPECT_FALSE(create_file(dir / "link", "x"));
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
}

TEST(DurableFile, TemporaryFileIsNamedPrivateAndRemovedUnlessPersisted) {
  test::TempDir dir;
  fs::path dropped;
  {
    auto temporary = TemporaryFile::create(dir.path());
    ASSERT_TRUE(temporary);
    dropped = temporary->path();
    EXPECT_EQ(dropped.parent_path(), dir.path());
    EXPECT_TRUE(
        std::regex_match(dropped.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")));
    EXPECT_EQ(test::file_mode(dropped), 0600u);
  }
  // Leaving the scope without calling persist removes the file.
  EXPECT_FALSE(fs::exists(dropped));

  auto kept = TemporaryFile::create(dir.path());
  ASSERT_TRUE(kept);
  ASSERT_TRUE(write_all(kept->fd(), std::as_bytes(std::span("data", 4))));
  // persist moves the file to its final name, so only that name is left in the directory.
  ASSERT_TRUE(kept->persist(dir / "final"));
  EXPECT_EQ(common::read_file(dir / "final").value_or(""), "data");
  EXPECT_EQ(entry_count(dir.path()), 1u);
}

TEST(DurableFile, BoundedReadStopsAtTheBoundEvenOnEndlessFiles) {
  test::TempDir dir;
  const std::string long_text(40'000, 'k');
  ASSERT_TRUE(create_file(dir / "long", long_text));
  struct Case {
    fs::path path;
    std::size_t bound;
    std::string expected;
  };
  // The bounds are above, equal to and below the file's size, plus zero, which gives empty text.
  const Case cases[] = {
      {dir / "long", 100'000, long_text},
      {dir / "long", 40'000, long_text},
      {dir / "long", 20'001, long_text.substr(0, 20'001)},
      {dir / "long", 0, ""},
      // A device reports no size and never ends.
      {"/dev/zero", 16'385, std::string(16'385, '\0')},
  };
  for (const Case& c : cases) {
    auto read = read_file(c.path, c.bound);
    ASSERT_TRUE(read) << read.error().message();
    // For /dev/zero only the bound can end the read, so a read that waited for the end would never
    // return.
    EXPECT_EQ(*read, c.expected) << c.path << " " << c.bound;
  }
}

}  // namespace
}  // namespace tarnel::common
