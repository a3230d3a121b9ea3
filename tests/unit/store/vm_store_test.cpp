/*
 * Exercises VmStore in process through create, load, directory, configure and acquire, on a store
 * whose root under a temporary directory is made by the first create that passes its checks.
 * create checks the request and imports a raw GPT image as a sparse disk into a .creating- staging
 * directory. It adds config.json, an empty vm.lock and a seed written through the request's
 * write_seed callback; the tests check modes and contents, and that no staging directory is left.
 * load and configure read and rewrite config.json, and acquire takes the per-VM lock, while which
 * configure is refused.
 */
#include "daemon/store/vm_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/durable_file.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/file_status.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr auto kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";
constexpr auto kRawDiskMessage =
    "image must be a raw disk (512-byte aligned), no larger than the requested disk";
constexpr auto kGptMessage =
    "expected a GPT raw Alpine ARM64 UEFI cloud-init disk; ISO, QCOW2 and compressed files must "
    "be converted first";
constexpr auto kSymlinkMessage = "VM path must be a directory, not a symlink";
constexpr auto kBusyMessage =
    "VM/store is already in use or cannot be locked: lock acquisition failed because the "
    "operation would block";

// Writes the id, the key and the MAC into the three seed files so tests can read them back; stops
// at the first failed write and returns its error.
common::Result<void> write_test_seed(const fs::path& seed, const VmConfig& config,
                                     std::string_view public_key) {
  if (auto made = common::create_file(seed / "meta-data", config.id); !made) return made;
  if (auto made = common::create_file(seed / "user-data", public_key); !made) return made;
  return common::create_file(seed / "network-config", config.mac_address);
}

// Paths of leftover .creating- staging directories; an absent root counts as none.
std::vector<std::string> staging_entries(const fs::path& root) {
  std::vector<std::string> found;
  if (!fs::exists(root)) return found;
  for (const auto& entry : fs::directory_iterator(root)) {
    if (entry.path().filename().string().starts_with(".creating-")) found.push_back(entry.path());
  }
  return found;
}

class VmStoreTest : public ::testing::Test {
 protected:
  // Only name, image, key and disk size are set; cpus and memory keep the request's defaults,
  // which the tests expect to be 2 and 2048 MiB. The key carries a comment and newline that the
  // stored seed must lack.
  VmCreateRequest request(std::string name, fs::path image, std::uint64_t disk_gib = 1) {
    VmCreateRequest r;
    r.name = std::move(name);
    r.image = std::move(image);
    r.public_key = std::string(kKey) + " user@host\n";
    r.disk_gib = disk_gib;
    r.write_seed = write_test_seed;
    return r;
  }

  // A VM made with the default caps from a small image.
  fs::path create_vm(const std::string& name) {
    // A 1 MiB image fits in the default 1 GiB disk.
    test::write_disk_image(work / (name + ".raw"), 1 * kMiB);
    auto made = store.create(request(name, work / (name + ".raw")));
    // A failed create records a failure and returns an empty path rather than stopping the test.
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(fs::path());
  }

  test::TempDir work;
  fs::path root = work / "root" / "vms";
  VmStore store{root};
};

TEST_F(VmStoreTest, CreateMakesACompleteVmWithASparseDisk) {
  // 8 MiB image whose second half is zeros.
  const fs::path image = work / "disk.raw";
  test::write_disk_image(image, 8 * kMiB, 4 * kMiB);

  auto created = store.create(request("dev-1", image, 2));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(*created, root / "dev-1");

  EXPECT_EQ(test::file_mode(root), 0700u);
  EXPECT_EQ(test::file_mode(root.parent_path()), 0700u);
  EXPECT_EQ(test::file_mode(root / ".create.lock"), 0600u);
  EXPECT_EQ(test::file_mode(*created), 0700u);
  EXPECT_TRUE(staging_entries(root).empty());

  const fs::path disk = *created / "disk.raw";
  auto disk_status = test::file_status(disk);
  EXPECT_EQ(disk_status.st_mode & 07777, 0600u);
  // The disk takes the requested 2 GiB length, not the image's 8 MiB.
  EXPECT_EQ(static_cast<std::uint64_t>(disk_status.st_size), 2 * kGiB);
  auto allocated = test::allocated_bytes(disk);
  // Between 4 and 5 MiB allocated: the image's 4 MiB of data, with its zero half and the rest of
  // the 2 GiB left as holes.
  EXPECT_GE(allocated, 4 * kMiB);
  EXPECT_LE(allocated, 5 * kMiB);
  // The first 8 MiB read back must equal the image byte for byte.
  std::string head(8 * kMiB, '\0');
  std::ifstream(disk, std::ios::binary)
      .read(head.data(), static_cast<std::streamsize>(head.size()));
  EXPECT_TRUE(head == common::read_file(image).value_or(""));

  auto config = store.load("dev-1");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->name, "dev-1");
  EXPECT_EQ(config->cpus, 2u);
  EXPECT_EQ(config->memory_mib, 2048u);
  EXPECT_EQ(config->disk_gib, 2u);
  EXPECT_EQ(config->mac_address, mac_address_for(config->id));
  // config.json holds exactly the serialized form of what load returns.
  EXPECT_EQ(common::read_file(*created / "config.json").value_or(""), serialize_vm_config(*config));
  EXPECT_EQ(test::file_mode(*created / "config.json"), 0600u);

  EXPECT_EQ(test::file_mode(*created / "vm.lock"), 0600u);
  EXPECT_EQ(fs::file_size(*created / "vm.lock"), 0u);
  EXPECT_EQ(test::file_mode(*created / "seed"), 0700u);
  EXPECT_EQ(common::read_file(*created / "seed" / "meta-data").value_or(""), config->id);
  // The seed gets the key without its comment.
  EXPECT_EQ(common::read_file(*created / "seed" / "user-data").value_or(""), kKey);
}

TEST_F(VmStoreTest, CreateRefusesImagesThatAreNotRawGptDisks) {
  fs::create_directories(work / "directory.raw");
  ASSERT_EQ(::mkfifo((work / "pipe.raw").c_str(), 0600), 0);
  test::write_disk_image(work / "short.raw", 1023, 1023);
  test::write_disk_image(work / "unaligned.raw", 1025, 1025);
  test::write_disk_image(work / "too-large.raw", kGiB + 512);
  // 1024 bytes, the smallest image here, which the last check accepts.
  test::write_disk_image(work / "smallest.raw", 1024);
  // Aligned files with another format's magic and no boot signatures.
  ASSERT_TRUE(
      common::create_file(work / "disk.qcow2", std::string("QFI\xfb") + std::string(1020, '\0')));
  // An ISO 9660 volume descriptor at byte 32768 (sector 16 of 2048 bytes), starting with type 1
  // and CD001.
  ASSERT_TRUE(common::create_file(work / "disk.iso", std::string(32768, '\0') +
                                                         "\x01"
                                                         "CD001" +
                                                         std::string(2042, '\0')));

  struct Case {
    const char* file;
    const char* message;
  };
  // A directory, a FIFO, 1023 bytes, 1025 bytes (not 512-aligned) and an image 512 bytes larger
  // than the 1 GiB disk fail the raw check; the qcow2 and ISO files pass it but lack GPT
  // signatures.
  for (auto c : {Case{"directory.raw", kRawDiskMessage}, Case{"pipe.raw", kRawDiskMessage},
                 Case{"short.raw", kRawDiskMessage}, Case{"unaligned.raw", kRawDiskMessage},
                 Case{"too-large.raw", kRawDiskMessage}, Case{"disk.qcow2", kGptMessage},
                 Case{"disk.iso", kGptMessage}}) {
    auto created = store.create(request("vm", work / c.file));
    ASSERT_FALSE(created) << c.file;
    EXPECT_EQ(created.error().message(), c.message) << c.file;
  }
  EXPECT_FALSE(fs::exists(root / "vm"));
  auto missing = store.create(request("vm", work / "missing.raw"));
  ASSERT_FALSE(missing);
  // A missing image gives the system's ENOENT rather than a store message.
  EXPECT_EQ(missing.error().os_error().value(), ENOENT);

  auto smallest = store.create(request("vm", work / "smallest.raw"));
  EXPECT_TRUE(smallest) << smallest.error().message();
}

TEST_F(VmStoreTest, CreateChecksNameCapsAndKeyBeforeTouchingTheDisk) {
  test::write_disk_image(work / "disk.raw", kMiB);
  auto bad_name = request("Alpine", work / "disk.raw");
  auto bad_caps = request("vm", work / "disk.raw");
  bad_caps.cpus = 65;
  auto bad_key = request("vm", work / "disk.raw");
  bad_key.public_key = "ssh-rsa AAAA";
  // A bad name, 65 CPUs or an RSA key each fail before anything is written: the store root is not
  // even created.
  for (const auto& r : {bad_name, bad_caps, bad_key}) EXPECT_FALSE(store.create(r));
  EXPECT_FALSE(fs::exists(root));
}

TEST_F(VmStoreTest, FailedCreatesLeaveNoStagingDirectory) {
  create_vm("alpine");
  // A second create of an existing name is refused by name.
  auto again = store.create(request("alpine", work / "alpine.raw"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "VM 'alpine' already exists");

  // A failure while the staging directory is being filled.
  auto failing = request("second", work / "alpine.raw");
  // The seed writer fails; its error comes back as is, and neither the VM nor its staging
  // directory remains.
  failing.write_seed = [](const fs::path&, const VmConfig&,
                          std::string_view) -> common::Result<void> {
    return common::fail("seed writer failed");
  };
  auto created = store.create(failing);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "seed writer failed");
  EXPECT_FALSE(fs::exists(root / "second"));
  EXPECT_TRUE(staging_entries(root).empty());

  // The creation lock is free again for the next create.
  EXPECT_TRUE(store.create(request("third", work / "alpine.raw")));
}

TEST_F(VmStoreTest, SymlinkedVmDirectoryIsRefusedEverywhere) {
  create_vm("real");
  // A symlink to a real VM directory; every entry point must refuse it with the same message
  // rather than follow it.
  fs::create_directory_symlink(root / "real", root / "link");
  EXPECT_EQ(store.directory("link").error().message(), kSymlinkMessage);
  EXPECT_EQ(store.load("link").error().message(), kSymlinkMessage);
  EXPECT_EQ(store.acquire("link").error().message(), kSymlinkMessage);
  EXPECT_EQ(store.configure("link", 4, std::nullopt).error().message(), kSymlinkMessage);
  // A missing VM gives ENOENT, while a bad name gets the name rule's message.
  EXPECT_EQ(store.directory("missing").error().os_error().value(), ENOENT);
  EXPECT_EQ(store.directory("Bad").error().message(),
            "VM name must be a lowercase hostname (1–63 letters, digits or hyphens, starting with "
            "a letter)");
}

TEST_F(VmStoreTest, LoadRefusesInconsistentConfigurations) {
  const fs::path vm = create_vm("alpine");
  const std::string original = common::read_file(vm / "config.json").value_or("");
  // Edits a copy of the file create wrote; the from text must be present in it.
  auto replace = [&](std::string from, std::string to) {
    std::string text = original;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  const std::string inconsistent = "unsupported or inconsistent VM configuration";
  struct Case {
    std::string text, message;
  };
  // A changed name, another architecture or schema version, out-of-range caps and an unknown field
  // are all refused; the last case checks only that loading fails, since its message is left
  // empty.
  for (const auto& c : std::initializer_list<Case>{
           {replace("\"name\": \"alpine\"", "\"name\": \"other\""), inconsistent},
           {replace("\"aarch64\"", "\"x86_64\""), inconsistent},
           {replace("\"schema_version\": 1", "\"schema_version\": 2"), inconsistent},
           {replace("\"cpus\": 2", "\"cpus\": 0"),
            "expected 1–64 CPUs, 256–1048576 MiB memory, and 1–16384 GiB disk; host limits are "
            "also checked at startup"},
           {replace("\"cpus\": 2", "\"cpus\": 2, \"extra\": 1"), ""},
       }) {
    ASSERT_TRUE(common::replace_file(vm / "config.json", c.text));
    auto loaded = store.load("alpine");
    ASSERT_FALSE(loaded) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(loaded.error().message(), c.message);
    }
  }
  // Prefixing the id with x makes it an invalid UUID.
  ASSERT_TRUE(common::replace_file(vm / "config.json", replace("\"id\": \"", "\"id\": \"x")));
  EXPECT_TRUE(store.load("alpine").error().message().starts_with("invalid UUID"));
}

TEST_F(VmStoreTest, ConfigureChangesCapsOfAStoppedVmOnly) {
  const fs::path vm = create_vm("alpine");
  // With neither value, configure refuses before anything else.
  auto no_values = store.configure("alpine", std::nullopt, std::nullopt);
  EXPECT_EQ(no_values.error().message(),
            "provide --cpus or --memory-mib to configure resource caps");

  // Only cpus changes; memory keeps 2048 MiB, and both the file and load show the new values.
  auto saved = store.configure("alpine", 4, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->cpus, 4u);
  EXPECT_EQ(saved->memory_mib, 2048u);
  EXPECT_EQ(*store.load("alpine"), *saved);
  EXPECT_EQ(common::read_file(vm / "config.json").value_or(""), serialize_vm_config(*saved));
  EXPECT_EQ(test::file_mode(vm / "config.json"), 0600u);

  const std::string before = common::read_file(vm / "config.json").value_or("");
  // 255 MiB is below the 256 MiB floor, so this fails and leaves the file as it was.
  EXPECT_FALSE(store.configure("alpine", std::nullopt, 255));
  {
    // While the VM lock is held, configure is refused with the lock error and writes nothing; the
    // lock is released at the end of this scope.
    auto running = store.acquire("alpine");
    ASSERT_TRUE(running);
    auto refused = store.configure("alpine", 8, 4096);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kBusyMessage);
  }
  // Neither the out-of-range value nor the busy lock changed the file.
  EXPECT_EQ(common::read_file(vm / "config.json").value_or(""), before);
  // With the lock released, a memory change alone goes through.
  EXPECT_EQ(store.configure("alpine", std::nullopt, 4096)->memory_mib, 4096u);
}

TEST_F(VmStoreTest, AcquireIsExclusiveUntilReleased) {
  create_vm("alpine");
  auto first = store.acquire("alpine");
  ASSERT_TRUE(first);
  auto second = store.acquire("alpine");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), kBusyMessage);
  // After release the lock can be taken again.
  first->release();
  EXPECT_TRUE(store.acquire("alpine"));
  // The lock file is created again when it went missing.
  fs::remove(root / "alpine" / "vm.lock");
  EXPECT_TRUE(store.acquire("alpine"));
  EXPECT_EQ(test::file_mode(root / "alpine" / "vm.lock"), 0600u);
}

}  // namespace
}  // namespace tarnel::daemon
