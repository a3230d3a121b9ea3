/*
 * Tests BindResolver, which maps a host path that a client asks to bind onto the matching
 * directory under the guest mount of a shared root. The shares come from a JSON list, where each
 * share has a source, aliases and private subtrees. Each test makes a fresh, randomly named
 * directory in /dev/shm and a config whose guest path ends in that same name, so the resolver's
 * mount root plus the name reaches the directory. The cases cover translation through sources and
 * aliases, creation of missing directories, the exact refusal texts, the private VM directory, and
 * how symlinks are followed and bounded.
 */
#include "guest-agent/containers/shared_roots.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/random.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;

// A shared root as the guest sees it: its directory lives in /dev/shm, a tmpfs mount point, which
// stands in for the sharing device's mount.
class SharedRoots : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random hex suffix gives each run its own directory, so repeated or parallel runs in the
    // shared /dev/shm do not collide.
    guest_name_ = "r" + common::random_hex(12);
    guest_dir_ = fs::path("/dev/shm") / guest_name_;
    fs::create_directories(guest_dir_ / "site" / "css");
    // The first share maps /Users/me, with the alias /home/me, to the test directory and marks
    // /Users/me/vms private. The second names a guest directory that is never created, which the
    // refusal test expects to be reported as unavailable.
    std::ofstream(config_)
        << R"([{"source":"/Users/me","guest":"/mnt/tarnel-shares/)" << guest_name_
        << R"(","aliases":["/home/me"],"private":["/Users/me/vms"]},)"
        << R"({"source":"/gone","guest":"/mnt/tarnel-shares/rmissing","aliases":[]}])";
  }
  void TearDown() override { fs::remove_all(guest_dir_); }

  // The fstype argument is the type the resolver expects the mount at /dev/shm to have. /dev/shm
  // is tmpfs, so passing "virtiofs" makes the resolver report that sharing is not mounted.
  BindResolver resolver(std::string fstype = "tmpfs") const {
    return BindResolver(SharesSettings{config_, "/dev/shm", std::move(fstype)});
  }
  // Folds both outcomes into one string so a test can compare refusal texts directly, and an
  // unexpected success shows the path it resolved to.
  std::string error_of(const std::string& source, bool create = false) const {
    auto resolved = resolver().resolve(source, create);
    return resolved ? "resolved to " + *resolved : resolved.error().message();
  }

  test::TempDir dir_;
  // Declared after dir_ so the temporary directory exists when this path is formed, because
  // members are initialised in declaration order.
  fs::path config_ = dir_ / "shares.json";
  std::string guest_name_;
  fs::path guest_dir_;
};

TEST_F(SharedRoots, TranslatesSourcesAndAliasesIntoTheGuest) {
  EXPECT_EQ(*resolver().resolve("/Users/me/site", false), (guest_dir_ / "site").string());
  EXPECT_EQ(*resolver().resolve("/home/me/site/css", false),
            (guest_dir_ / "site" / "css").string());
  EXPECT_EQ(*resolver().resolve("/Users/me", false), guest_dir_.string());
  // With create set, the missing components below the root are made, and the is_directory check
  // that follows confirms it.
  EXPECT_EQ(*resolver().resolve("/Users/me/new/deep", true),
            (guest_dir_ / "new" / "deep").string());
  EXPECT_TRUE(fs::is_directory(guest_dir_ / "new" / "deep"));
}

TEST_F(SharedRoots, RefusalsSayWhy) {
  EXPECT_EQ(error_of("/Users/meat"),
            "invalid bind source: host path /Users/meat is not shared; share a directory that "
            "holds it with `tarnel share add DIR`, then restart tarneld");
  EXPECT_EQ(error_of("/gone/x"), "shared root /gone is unavailable");
  EXPECT_EQ(error_of("/Users/me/../etc"), "bind source must be a clean absolute host path");
  auto unmounted = resolver("virtiofs").resolve("/Users/me/site", false);
  ASSERT_FALSE(unmounted);
  EXPECT_EQ(unmounted.error().message(),
            "host file sharing is not mounted; restart the daemon and VM");
  // A path that no share holds is refused as such even then: it is the client's to change.
  auto outside = resolver("virtiofs").resolve("/etc", false);
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().message(),
              ::testing::StartsWith("invalid bind source: host path /etc"));
}

// The daemon's VM root holds the VM's disk and the daemon's SSH key: no spelling of it or of
// anything in it may be bound, a link to it included; its neighbours and its parent may.
TEST_F(SharedRoots, TheVmRootIsRefused) {
  fs::create_directories(guest_dir_ / "vms" / "alpine");
  fs::create_directories(guest_dir_ / "vmsx");
  fs::create_symlink("vms/alpine", guest_dir_ / "to-vm");
  const std::string refusal =
      ": it is in Tarnel's VM directory /Users/me/vms, which holds the VM's disk and the "
      "daemon's SSH key";
  // Each spelling reaches the private directory in a different way: directly, below it, through
  // the alias, through the to-vm link, or as a child that does not exist yet. Create is true for
  // all of them, yet the check after the loop expects nothing to have been made.
  for (const char* source : {"/Users/me/vms", "/Users/me/vms/alpine", "/home/me/vms/alpine",
                             "/Users/me/to-vm", "/Users/me/vms/new"}) {
    EXPECT_EQ(error_of(source, true), "invalid bind source " + std::string(source) + refusal);
  }
  EXPECT_FALSE(fs::exists(guest_dir_ / "vms" / "new"));
  // vmsx shares the prefix "vms" as text but not as a path component, so it is outside the private
  // directory and resolves.
  EXPECT_EQ(*resolver().resolve("/Users/me/vmsx", false), (guest_dir_ / "vmsx").string());
  EXPECT_EQ(*resolver().resolve("/Users/me", false), guest_dir_.string());
}

TEST_F(SharedRoots, LinksResolveInsideTheRootAndAtMostForty) {
  fs::create_symlink("site", guest_dir_ / "relative");
  // An absolute link target is read as a host path, so it goes through the alias /home/me and
  // lands in site/css.
  fs::create_symlink("/home/me/site/css", guest_dir_ / "absolute");
  // Three levels up from site leaves the share, so the target lies outside every root and is
  // refused as not shared.
  fs::create_symlink("../../../etc", guest_dir_ / "site" / "escape");
  fs::create_symlink("/etc", guest_dir_ / "outside");
  EXPECT_EQ(*resolver().resolve("/Users/me/relative/css", false),
            (guest_dir_ / "site" / "css").string());
  EXPECT_EQ(*resolver().resolve("/Users/me/absolute", false),
            (guest_dir_ / "site" / "css").string());
  const std::string not_shared_suffix =
      " is not shared; share a directory that holds it with `tarnel share add DIR`, then restart "
      "tarneld";
  EXPECT_EQ(error_of("/Users/me/site/escape"),
            "invalid bind source: host path /Users/me/site/escape" + not_shared_suffix);
  EXPECT_EQ(error_of("/Users/me/outside"),
            "invalid bind source: host path /Users/me/outside" + not_shared_suffix);

  // link0 -> link1 -> ... -> link40 -> site: 41 links to follow; from link1 on, 40.
  for (int i = 0; i <= 40; ++i) {
    const std::string target = i == 40 ? "site" : "link" + std::to_string(i + 1);
    fs::create_symlink(target, guest_dir_ / ("link" + std::to_string(i)));
  }
  // link1 needs 40 hops to reach site and resolves, while link0 needs 41 and is refused, which
  // pins the limit at 40 followed links.
  EXPECT_EQ(*resolver().resolve("/Users/me/link1", false), (guest_dir_ / "site").string());
  EXPECT_EQ(error_of("/Users/me/link0"), "invalid bind source: too many symlinks");
}

}  // namespace
}  // namespace tarnel::agent
