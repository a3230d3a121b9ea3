/*
 * Checks the VolumeStore kept under a directory. Each volume is a directory named after it, open
 * only to its owner, with a _data directory inside that serves as its mountpoint. Its labels are
 * saved so that another store on the same directory reads them back. Creating an existing name
 * returns the volume unchanged, listing goes by name and ignores dot-named leftovers, and removal
 * deletes the data.
 */
#include "guest-agent/stores/volumes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;

class Volumes : public ::testing::Test {
 protected:
  // store_ is built before this body makes the volumes directory.
  Volumes() { fs::create_directory(dir_ / "volumes"); }
  test::TempDir dir_;
  VolumeStore store_{dir_ / "volumes"};
};

TEST_F(Volumes, CreateKeepsLabelsAndADataDirectoryAndIsIdempotent) {
  auto created = store_.create("db", {{"app", "shop"}});
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->mountpoint, dir_ / "volumes/db/_data");
  EXPECT_TRUE(fs::is_directory(created->mountpoint));
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "volumes/db").c_str(), &info), 0);
  // Only owner permission bits are set, 0700.
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A repeated create keeps the first labels and ignores the new ones.
  auto again = store_.create("db", {{"other", "labels"}});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->labels, (Labels{{"app", "shop"}}));
  // A fresh store on the same directory sees the labels, so they were written to disk.
  auto inspected = VolumeStore(dir_ / "volumes").inspect("db");
  ASSERT_TRUE(inspected);
  EXPECT_EQ(inspected->labels, (Labels{{"app", "shop"}}));
}

TEST_F(Volumes, ListIsInNameOrderAndSkipsLeftovers) {
  ASSERT_TRUE(store_.create("b", {}));
  ASSERT_TRUE(store_.create("a", {}));
  // A dot-named directory is not a volume: list skips it, and remove_leftovers deletes it while
  // the real volumes stay.
  fs::create_directory(dir_ / "volumes/.new-0123");
  auto all = store_.list();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].name, "a");
  EXPECT_EQ((*all)[1].name, "b");

  ASSERT_TRUE(store_.remove_leftovers());
  EXPECT_FALSE(fs::exists(dir_ / "volumes/.new-0123"));
  EXPECT_TRUE(fs::exists(dir_ / "volumes/a"));
}

TEST_F(Volumes, RemoveDeletesDataAndForceForgivesAMissingVolume) {
  auto created = store_.create("scratch", {});
  ASSERT_TRUE(created);
  std::ofstream(created->mountpoint / "file") << "data";
  ASSERT_TRUE(store_.remove("scratch", false));
  EXPECT_FALSE(fs::exists(dir_ / "volumes/scratch"));
  EXPECT_TRUE(fs::is_empty(dir_ / "volumes"));

  auto missing = store_.remove("scratch", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "volume scratch not found");
  // With force, removing a missing volume succeeds.
  EXPECT_TRUE(store_.remove("scratch", true));
}

TEST_F(Volumes, NamesThatAreNotOnePlainComponentAreRefused) {
  // Empty names, dot names, paths, a leading dot or dash, and spaces are all refused, and each
  // name is quoted in the message.
  for (const char* name : {"", ".", "..", "../x", "a/b", ".hidden", "-dash", "sp ace"}) {
    auto created = store_.create(name, {});
    ASSERT_FALSE(created) << name;
    EXPECT_EQ(created.error().message(), "invalid volume name \"" + std::string(name) + "\"");
  }
  EXPECT_TRUE(store_.create("A1_b.c-d", {}));
  // The accepted name left a directory behind.
  EXPECT_TRUE(fs::is_empty(dir_ / "volumes") == false);
}

}  // namespace
}  // namespace tarnel::agent
