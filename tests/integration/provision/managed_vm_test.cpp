/*
 * Runs ManagedVm::ensure through run_to_end against a VmStore in a fresh TempDir, then checks what
 * it leaves behind: the lock file, the .ssh directory and its file modes, the alpine VM disk and
 * its seed documents. The tests cover a first run, later runs that keep the key, locking against a
 * second caller or a held VM lock, adopting a VM the user created, and the errors for a missing,
 * replaced, encrypted, orphaned or symlinked identity.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "daemon/provision/managed.hpp"
#include "daemon/provision/seed.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

constexpr std::string_view missing_key_message =
    "daemon SSH private key is missing; restore the original key rather than silently replacing "
    "the VM's identity";
constexpr std::string_view busy_message =
    "VM/store is already in use or cannot be locked: lock acquisition failed because the operation "
    "would block";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::lstat(path.c_str(), &info);
  // lstat reports a symlink's own mode rather than its target's; the zeroed struct yields 0 if the
  // path is missing.
  return info.st_mode & 07777;
}

seed::Document user_data_of(const fs::path& vm) {
  std::string text = read(vm / "seed" / "user-data");
  // Parsing starts after the first newline, skipping the file's first line; with no newline, npos
  // + 1 wraps to 0 and the whole text is parsed.
  return seed::Document::parse(text.substr(text.find('\n') + 1));
}

void generate_key(const fs::path& path, const std::string& passphrase = "") {
  auto made = test::run_checked(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-f", path.string()});
  // The ASSERT returns only from this helper; the calling test keeps running.
  ASSERT_TRUE(made) << made.error().message();
}

class ManagedVmTest : public ::testing::Test {
 protected:
  void SetUp() override { test::write_disk_image(image_, 4096); }

  common::Result<ManagedVm> ensure() {
    // Ensures with 1 CPU, 256 MiB of memory and a 1 GiB disk.
    return test::run_to_end(ManagedVm::ensure(store_, image_, 1, 256, 1));
  }

  test::TempDir dir_;
  fs::path root_ = dir_ / "vms";
  fs::path ssh_ = root_ / ".ssh";
  fs::path image_ = dir_ / "disk.raw";
  // Declared after root_ because the store is built from it.
  VmStore store_{root_};
};

TEST_F(ManagedVmTest, EmptyRootGetsIdentityAndManagedVmFromTheBuiltInDisk) {
  auto managed = test::run_to_end(ManagedVm::ensure(store_, std::nullopt, 1, 256, 1));
  ASSERT_TRUE(managed) << managed.error().message();
  EXPECT_EQ(managed->directory(), root_ / "alpine");
  EXPECT_EQ(managed->private_key(), ssh_ / "id_ed25519");

  EXPECT_TRUE(fs::is_regular_file(root_ / ".daemon.lock"));
  EXPECT_EQ(mode_of(ssh_), 0700u);
  EXPECT_EQ(mode_of(ssh_ / "id_ed25519"), 0600u);
  std::string public_key = read(ssh_ / "id_ed25519.pub");
  EXPECT_THAT(public_key, MatchesRegex("ssh-ed25519 [A-Za-z0-9+/]+=*\n"));
  // Drops the trailing newline so the key compares equal to its authorized-keys entry.
  public_key.pop_back();

  // The disk is sized from the 1 GiB argument: 1 << 30 bytes.
  EXPECT_EQ(fs::file_size(root_ / "alpine" / "disk.raw"), 1ull << 30);
  auto config = store_.load("alpine");
  ASSERT_TRUE(config);
  EXPECT_EQ(seed::Document::parse(read(root_ / "alpine" / "seed" / "meta-data"))["instance-id"],
            seed::current_managed_instance_id(config->id, public_key));
  EXPECT_THAT(user_data_of(root_ / "alpine")["users"][0]["ssh_authorized_keys"],
              ElementsAre(public_key));
  // No temporary .tmp entries may be left in the root after a successful run.
  for (const auto& entry : fs::directory_iterator(root_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp")) << entry.path();
  }
}

TEST_F(ManagedVmTest, LaterStartsKeepTheIdentityAndRewriteOnlyWhatIsMissing) {
  std::string private_key;
  {
    auto first = ensure();
    ASSERT_TRUE(first) << first.error().message();
    private_key = read(ssh_ / "id_ed25519");
  }
  std::string public_key = read(ssh_ / "id_ed25519.pub");
  // Marker contents: if the seed were rebuilt, this file would no longer read "image".
  std::ofstream(root_ / "alpine" / "seed.iso") << "image";
  fs::remove(ssh_ / "id_ed25519.pub");
  // Loosens the directory to 0740 so the next run has to restore 0700.
  fs::permissions(ssh_, fs::perms::owner_all | fs::perms::group_read);

  auto second = ensure();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(read(ssh_ / "id_ed25519"), private_key);
  // The public key is rebuilt from the kept private key.
  EXPECT_EQ(read(ssh_ / "id_ed25519.pub"), public_key);
  EXPECT_EQ(mode_of(ssh_), 0700u);
  // The seed was current already: the image stays.
  EXPECT_EQ(read(root_ / "alpine" / "seed.iso"), "image");
}

TEST_F(ManagedVmTest, ASecondDaemonOrARunningVmIsRefused) {
  {
    auto running = ensure();
    ASSERT_TRUE(running) << running.error().message();
    // The first result still holds the daemon lock, so a second ensure fails at once instead of
    // waiting.
    auto second = ensure();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(), busy_message);
    EXPECT_TRUE(fs::exists(running->private_key()));
  }
  // Once the first result is gone, holding the VM's own lock is also enough to refuse ensure.
  auto vm_lock = store_.acquire("alpine");
  ASSERT_TRUE(vm_lock);
  auto while_vm_runs = ensure();
  ASSERT_FALSE(while_vm_runs);
  EXPECT_EQ(while_vm_runs.error().message(), busy_message);
}

TEST_F(ManagedVmTest, AdoptsAVmCreatedByTheUser) {
  generate_key(dir_ / "user");
  std::string user_key = read(dir_ / "user.pub");
  auto created = store_.create({.name = "alpine",
                                .image = image_,
                                .public_key = user_key,
                                .cpus = 1,
                                .memory_mib = 256,
                                .disk_gib = 1,
                                .write_seed = seed::write_initial});
  ASSERT_TRUE(created) << created.error().message();

  auto managed = ensure();
  ASSERT_TRUE(managed) << managed.error().message();
  std::string daemon_key = read(ssh_ / "id_ed25519.pub");
  daemon_key.pop_back();
  auto keys = user_data_of(root_ / "alpine")["users"][0]["ssh_authorized_keys"];
  ASSERT_EQ(keys.size(), 2u);
  // StartsWith allows the stored entry to be shorter than the key file's line.
  EXPECT_THAT(user_key, ::testing::StartsWith(keys[0].get<std::string>()));
  // The daemon's key is appended after the user's key, which is kept.
  EXPECT_EQ(keys[1], daemon_key);
}

TEST_F(ManagedVmTest, IdentityProblemsStopTheDaemon) {
  {
    auto first = ensure();
    ASSERT_TRUE(first) << first.error().message();
  }
  // Moves the key aside so it can be restored at the end.
  fs::rename(ssh_ / "id_ed25519", dir_ / "saved_key");
  fs::remove(ssh_ / "id_ed25519.pub");
  auto missing = ensure();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), missing_key_message);
  // The missing key is not replaced by a new one.
  EXPECT_FALSE(fs::exists(ssh_ / "id_ed25519"));

  generate_key(ssh_ / "id_ed25519");
  auto replaced = ensure();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(),
            "daemon SSH private key does not match this VM; restore the original identity");

  fs::remove(ssh_ / "id_ed25519");
  fs::remove(ssh_ / "id_ed25519.pub");
  generate_key(ssh_ / "id_ed25519", "secret pass phrase");
  auto encrypted = ensure();
  ASSERT_FALSE(encrypted);
  EXPECT_EQ(encrypted.error().message(),
            "daemon SSH private key is invalid or encrypted; restore the original unencrypted key");

  // Putting the original key back brings the daemon back.
  fs::remove(ssh_ / "id_ed25519");
  // Restoring the original key makes ensure succeed again.
  fs::rename(dir_ / "saved_key", ssh_ / "id_ed25519");
  EXPECT_TRUE(ensure());
}

TEST_F(ManagedVmTest, IdentityFilesMustBeRealAndComplete) {
  // A public key without its private key means an identity was lost: no new one is made.
  fs::create_directories(ssh_);
  std::ofstream(ssh_ / "id_ed25519.pub") << "ssh-ed25519 AAAA\n";
  auto orphan = ensure();
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().message(), missing_key_message);
  // The identity is checked before any VM directory is made.
  EXPECT_FALSE(fs::exists(root_ / "alpine"));

  fs::remove_all(ssh_);
  fs::create_directory(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", ssh_);
  auto linked = ensure();
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().message(), "daemon SSH identity must not use symlinks");
  // Nothing is written through the symlink.
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace tarnel::daemon
