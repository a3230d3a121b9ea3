/*
 * Checks the shared-root rules through their public calls. normalize turns path strings into
 * canonical records with aliases and a guest mount point. load and save read and write
 * shared-roots.json in a configuration directory, add and remove edit that stored list one entry
 * at a time, and stage writes the roots into a VM's seed directory. Each test builds real
 * directories and symlinks inside the fixture's temporary directory so canonicalisation has
 * something to resolve. Tests that load without a file set or unset HOME, since the defaults
 * depend on it.
 */
#include "daemon/provision/shares.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon::shares {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Reads the whole file as raw bytes so the stored JSON text can be compared exactly.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

class SharesTest : public ::testing::Test {
 protected:
  // The temporary directory may itself sit below a link; compare against canonical paths.
  fs::path canonical(const fs::path& path) { return fs::canonical(path); }
  // Scratch directory for one test; every file and link the tests create lies below it.
  test::TempDir dir_;
};

// Each bad path follows a valid directory, so one bad entry refuses the whole list. "/tmp/.."
// resolves to the root, a regular file gets the same text as the root, and a NUL inside the string
// gets its own message.
TEST_F(SharesTest, RejectsBadPathsWithTheirMessages) {
  fs::create_directory(dir_ / "real");
  write(dir_ / "file", "x");
  struct Case {
    std::string path;
    std::string message;
  } cases[] = {
      {"relative/dir", "Shared roots must be absolute paths"},
      {"", "Shared roots must be absolute paths"},
      {"/", "Share an existing directory, never the host filesystem root"},
      {"/tmp/..", "Share an existing directory, never the host filesystem root"},
      {(dir_ / "file").string(), "Share an existing directory, never the host filesystem root"},
      {(dir_ / "missing").string(), "No such file or directory (os error 2)"},
      // The system would stop reading at the NUL and share the directory in front of it.
      {(dir_ / "real").string() + std::string(1, '\0') + "/elsewhere", "Invalid shared path"},
  };
  for (const Case& c : cases) {
    auto result = normalize({(dir_ / "real").string(), c.path});
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().message(), c.message) << c.path;
  }
}

// The limit applies to the entries as given: 64 distinct directories pass, and a 65th entry that
// repeats one already listed is still refused.
TEST_F(SharesTest, AcceptsAtMostSixtyFourPaths) {
  std::vector<std::string> paths;
  for (int i = 0; i < 64; ++i) {
    fs::create_directory(dir_ / std::to_string(i));
    paths.push_back((dir_ / std::to_string(i)).string());
  }
  auto accepted = normalize(paths);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(accepted->size(), 64u);
  paths.push_back(paths.front());  // counted before duplicates are merged
  auto refused = normalize(paths);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "At most 64 shared roots are supported");
}

// All spellings that resolve to one directory make one record. Its source is the canonical path,
// and each other distinct spelling is kept once as an alias, so the link given twice appears once.
TEST_F(SharesTest, LinkedSpellingsBecomeAliasesOfOneRecord) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  std::string real = canonical(dir_ / "real").string();
  std::string link = (dir_ / "link").string();

  auto roots = normalize({link, real, link, real + "/."});
  ASSERT_TRUE(roots) << roots.error().message();
  ASSERT_EQ(roots->size(), 1u);
  EXPECT_EQ((*roots)[0].source, real);
  // "real/." names the canonical path itself, so it adds no alias.
  EXPECT_THAT((*roots)[0].aliases, ElementsAre(link));
}

// The guest mount point is /mnt/tarnel-shares/r followed by 24 hex digits of the SHA-256 of the
// canonical source, so it depends neither on the spelling given nor on the other roots.
TEST_F(SharesTest, GuestPathDependsOnlyOnTheCanonicalSource) {
  auto roots = normalize({"/tmp"});
  ASSERT_TRUE(roots) << roots.error().message();
  fs::path tmp = canonical("/tmp");
  EXPECT_EQ((*roots)[0].guest, "/mnt/tarnel-shares/r" + common::sha256_hex(tmp.string(), 24));
  // The fixed value only holds where /tmp is not itself a link, since the hash is taken over the
  // resolved path.
  if (tmp == "/tmp") {
    EXPECT_EQ((*roots)[0].guest, "/mnt/tarnel-shares/re9671acd244849c57167c658");
  }

  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "a" / "nested");
  // A directory and one nested in it stay two records with different guest paths.
  auto nested = normalize({(dir_ / "a").string(), (dir_ / "a" / "nested").string()});
  ASSERT_TRUE(nested);
  ASSERT_EQ(nested->size(), 2u);
  EXPECT_THAT((*nested)[1].guest, MatchesRegex("/mnt/tarnel-shares/r[0-9a-f]{24}"));
  EXPECT_NE((*nested)[0].guest, (*nested)[1].guest);
}

// Without shared-roots.json, load shares HOME and then /tmp and writes no file; with HOME unset it
// fails with a message pointing at the file.
TEST_F(SharesTest, LoadDefaultsToHomeAndTmpWithoutAFile) {
  fs::create_directory(dir_ / "home");
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  auto roots = load(dir_.path());
  ASSERT_TRUE(roots) << roots.error().message();
  ASSERT_EQ(roots->size(), 2u);
  EXPECT_EQ((*roots)[0].source, canonical(dir_ / "home").string());
  EXPECT_EQ((*roots)[1].source, canonical("/tmp").string());
  EXPECT_FALSE(fs::exists(dir_ / "shared-roots.json"));

  ::unsetenv("HOME");
  auto without_home = load(dir_.path());
  ASSERT_FALSE(without_home);
  EXPECT_EQ(without_home.error().message(), "HOME is unavailable; configure shared-roots.json");
}

// The texts hold a non-string element, an object, trailing content and an unclosed array. Each
// error carries nlohmann::json's own exception text, while whitespace around a valid array is
// accepted.
TEST_F(SharesTest, LoadReportsTheParserMessageForMalformedFiles) {
  for (std::string text : {"[\"/tmp\", 1]", "{\"a\": \"/tmp\"}", "[\"/tmp\"] x", "[\"/tmp\""}) {
    write(dir_ / "shared-roots.json", text);
    auto roots = load(dir_.path());
    ASSERT_FALSE(roots) << text;
    EXPECT_THAT(roots.error().message(), StartsWith("[json.exception.")) << text;
  }
  write(dir_ / "shared-roots.json", "\n [ \"/tmp\" ] \n");
  EXPECT_TRUE(load(dir_.path()));
}

// save checks the list as normalize does but stores the strings exactly as given. So both the link
// and the real path stay in the file while the result has one record. A refused list leaves the
// earlier file untouched, and an empty list is stored as [].
TEST_F(SharesTest, SaveStoresTheGivenStringsOnlyWhenTheyAreValid) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  std::string link = (dir_ / "link").string();
  std::string real = canonical(dir_ / "real").string();

  auto saved = save(dir_.path(), {link, real});
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ(read(dir_ / "shared-roots.json"), "[\n  \"" + link + "\",\n  \"" + real + "\"\n]");
  // Loading the saved file gives the same records that save returned.
  EXPECT_EQ(*load(dir_.path()), *saved);

  auto refused = save(dir_.path(), {"relative"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(read(dir_ / "shared-roots.json"), "[\n  \"" + link + "\",\n  \"" + real + "\"\n]");

  auto emptied = save(dir_.path(), {});
  ASSERT_TRUE(emptied);
  EXPECT_TRUE(emptied->empty());
  EXPECT_EQ(read(dir_ / "shared-roots.json"), "[]");
}

// One root at a time, starting from the defaults when there is no file; the user's other
// spellings stay as they were.
TEST_F(SharesTest, AddAndRemoveChangeOneRootOfTheList) {
  fs::create_directory(dir_ / "home");
  fs::create_directory(dir_ / "src");
  fs::create_directory_symlink(dir_ / "src", dir_ / "src-link");
  ::setenv("HOME", (dir_ / "home").c_str(), 1);
  const std::string home = (dir_ / "home").string();
  const std::string src = (dir_ / "src").string();
  const std::string link = (dir_ / "src-link").string();
  const auto stored = [&] { return read(dir_ / "shared-roots.json"); };
  // Builds the expected file text: one quoted path per line with two-space indent, or [] when
  // empty.
  const auto document = [](std::vector<std::string> paths) {
    std::string text = "[";
    for (std::size_t i = 0; i < paths.size(); ++i)
      text += (i ? ",\n  \"" : "\n  \"") + paths[i] + "\"";
    return text + (paths.empty() ? "]" : "\n]");
  };

  // The first add starts from the defaults, so home and the literal /tmp are written ahead of the
  // new entry, and the link is stored unresolved.
  auto added = add(dir_.path(), link);
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->size(), 3u);
  EXPECT_EQ(stored(), document({home, "/tmp", link}));
  ASSERT_TRUE(add(dir_.path(), link));
  EXPECT_EQ(stored(), document({home, "/tmp", link})) << "added twice";

  // A refused add leaves the stored file exactly as it was.
  auto refused = add(dir_.path(), (dir_ / "missing").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No such file or directory (os error 2)");
  EXPECT_EQ(stored(), document({home, "/tmp", link}));

  // By another spelling of the same directory, and with a trailing slash.
  auto removed = remove(dir_.path(), canonical(src).string());
  // remove matches by the directory an entry resolves to, so the canonical path removes the entry
  // stored as the link.
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(stored(), document({home, "/tmp"}));
  ASSERT_TRUE(remove(dir_.path(), home + "/"));
  EXPECT_EQ(stored(), document({"/tmp"}));

  // The error names the path as the caller gave it.
  auto unknown = remove(dir_.path(), src);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), src + " is not a shared root; tarnel share list shows them");

  // A configured directory that is gone can still be removed by its spelling.
  ASSERT_TRUE(add(dir_.path(), src));
  fs::remove(dir_ / "src");
  ASSERT_TRUE(remove(dir_.path(), src));
  EXPECT_EQ(stored(), document({"/tmp"}));
}

// stage writes the resolved roots as JSON into the VM's seed directory and deletes seed.iso only
// when that JSON changed.
TEST_F(SharesTest, StageRewritesTheSeedOnlyWhenTheRootsChanged) {
  fs::path vm = dir_ / "vm";
  fs::create_directories(vm / "seed");
  fs::create_directory(dir_ / "one");
  ASSERT_TRUE(save(dir_.path(), {(dir_ / "one").string()}));
  write(vm / "seed.iso", "old image");

  auto staged = stage(dir_.path(), vm);
  ASSERT_TRUE(staged) << staged.error().message();
  std::string one = canonical(dir_ / "one").string();
  // The root lies in the VM's directory: all of it is the VM's own.
  EXPECT_EQ(read(vm / "seed" / "shared-roots.json"),
            "[{\"source\":\"" + one + "\",\"guest\":\"/mnt/tarnel-shares/r" +
                common::sha256_hex(one, 24) + "\",\"aliases\":[],\"private\":[\"" + one + "\"]}]");
  EXPECT_FALSE(fs::exists(vm / "seed.iso"));

  write(vm / "seed.iso", "current image");
  ASSERT_TRUE(stage(dir_.path(), vm));
  EXPECT_EQ(read(vm / "seed.iso"), "current image");

  ASSERT_TRUE(save(dir_.path(), {}));
  ASSERT_TRUE(stage(dir_.path(), vm));
  EXPECT_EQ(read(vm / "seed" / "shared-roots.json"), "[]");
  EXPECT_FALSE(fs::exists(vm / "seed.iso"));

  // A directory that disappeared makes staging fail until the list is corrected.
  fs::remove(dir_ / "one");
  // Written directly rather than through save, which refuses a directory that no longer exists.
  write(dir_ / "shared-roots.json", "[\"" + (dir_ / "one").string() + "\"]");
  auto failed = stage(dir_.path(), vm);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("No such file or directory"));
}

// The VM root holds the VM's disk and the daemon's SSH key: a root that holds it names it as
// private, a root inside it is private as a whole, and other roots name nothing.
TEST_F(SharesTest, TheVmRootIsPrivateInTheRootsThatHoldIt) {
  // staged_document is given the VM root directly, so the private lists are checked without
  // staging. Private entries are canonical paths, and a root with nothing private has no private
  // key at all.
  const fs::path vm_root = dir_ / "home" / "vms";
  fs::create_directories(vm_root / "inside");
  fs::create_directory(dir_ / "other");
  const std::string vms = canonical(vm_root).string();
  const std::string inside = canonical(vm_root / "inside").string();
  auto roots = normalize({canonical(dir_ / "home").string(), inside, (dir_ / "other").string()});
  ASSERT_TRUE(roots) << roots.error().message();
  const auto document = nlohmann::json::parse(staged_document(*roots, vm_root));
  ASSERT_EQ(document.size(), 3u);
  EXPECT_EQ(document[0]["private"], nlohmann::json::array({vms}));
  EXPECT_EQ(document[1]["private"], nlohmann::json::array({inside}));
  EXPECT_FALSE(document[2].contains("private")) << document;
}

TEST_F(SharesTest, StageCutShortLeavesNoStaleSeedImage) {
  fs::path vm = dir_ / "vm";
  // A non-empty directory occupies the path the seed JSON must be written to, so writing the new
  // list fails.
  fs::create_directories(vm / "seed" / "shared-roots.json" / "blocker");
  fs::create_directory(dir_ / "one");
  ASSERT_TRUE(save(dir_.path(), {(dir_ / "one").string()}));
  write(vm / "seed.iso", "old image");

  // The new list cannot replace a non-empty directory: staging stops between its two steps,
  // as a crash would, and the image built from the old list must already be gone.
  ASSERT_FALSE(stage(dir_.path(), vm));
  EXPECT_FALSE(fs::exists(vm / "seed.iso"));
}

}  // namespace
}  // namespace tarnel::daemon::shares
