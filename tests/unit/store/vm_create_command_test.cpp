// `tarneld vm create` and `tarneld vm configure` end to end, through the built program.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "common/durable_file.hpp"
#include "daemon/store/vm_config.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/file_status.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr auto kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g";

// Runs the built tarneld program as a child process against a temporary VM root, with a disk image
// and key file made fresh for each test.
class VmCommandsTest : public ::testing::Test {
 protected:
  // NO_COLOR keeps colour codes out of the output, so the log lines below can be matched as plain
  // text.
  void SetUp() override {
    ::setenv("NO_COLOR", "1", 1);
    // 8 MiB disk: boot signatures and data in the first half, a hole after.
    test::write_disk_image(image, 8 * kMiB, 4 * kMiB);
    // The key file carries a comment, which the created VM's seed must not contain.
    ASSERT_TRUE(common::create_file(key, std::string(kKey) + " me@mac\n"));
  }

  // Every call gets the binary path first and --vm-root last, so no test touches a store outside
  // the temporary directory. A process that could not be run is reported as a test failure and
  // replaced by a default CompletedProcess, so the checks that follow still run and fail.
  common::CompletedProcess tarneld(std::vector<std::string> args) {
    args.insert(args.begin(), TARNELD_PATH);
    args.insert(args.end(), {"--vm-root", root.string()});
    auto done = test::run_command(args);
    EXPECT_TRUE(done) << done.error().message();
    return done.value_or(common::CompletedProcess{});
  }

  test::TempDir work;
  fs::path root = work / "vms";
  fs::path image = work / "disk.raw";
  fs::path key = work / "key.pub";
};

TEST_F(VmCommandsTest, CreateImportsTheDiskWithDefaultsAndWritesTheSeed) {
  // No caps are given, so the defaults apply: 2 CPUs, 2048 MiB and a 256 GiB disk.
  auto created =
      tarneld({"vm", "create", "dev", "--image", image.string(), "--ssh-key", key.string()});
  ASSERT_EQ(created.status, 0) << created.stderr_text;
  // The target names the platform the VM runs on.
  EXPECT_NE(created.stdout_text.find(
                " INFO tarneld::runner::linux: VM created; run it with `tarneld vm run`"),
            std::string::npos)
      << created.stdout_text;
  EXPECT_NE(created.stdout_text.find("vm=dev"), std::string::npos);
  EXPECT_NE(created.stdout_text.find("directory=" + (root / "dev").string()), std::string::npos);

  const fs::path vm = root / "dev";
  EXPECT_EQ(test::file_mode(vm), 0700u);
  auto disk = test::file_status(vm / "disk.raw");
  EXPECT_EQ(disk.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<std::uint64_t>(disk.st_size), 256ull << 30);
  // The disk is 256 GiB long, but only about the image's 4 MiB of data is allocated; the rest
  // stays holes.
  EXPECT_LE(test::allocated_bytes(vm / "disk.raw"), 5 * kMiB);

  auto config = parse_vm_config(common::read_file(vm / "config.json").value_or(""));
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->name, "dev");
  EXPECT_EQ(config->cpus, 2u);
  EXPECT_EQ(config->memory_mib, 2048u);
  EXPECT_EQ(config->disk_gib, 256u);
  EXPECT_EQ(config->mac_address, mac_address_for(config->id));
  EXPECT_EQ(test::file_mode(vm / "config.json"), 0600u);
  EXPECT_EQ(test::file_status(vm / "vm.lock").st_size, 0);

  EXPECT_EQ(test::file_mode(vm / "seed"), 0700u);
  const std::string user_data = common::read_file(vm / "seed" / "user-data").value_or("");
  EXPECT_TRUE(user_data.starts_with("#cloud-config\n"));
  // The key appears in user-data in quotes and without its me@mac comment.
  EXPECT_NE(user_data.find(std::string("\"") + kKey + "\""), std::string::npos);
  EXPECT_EQ(user_data.find("me@mac"), std::string::npos);
  EXPECT_NE(common::read_file(vm / "seed" / "meta-data").value_or("").find(config->id),
            std::string::npos);
  EXPECT_NE(
      common::read_file(vm / "seed" / "network-config").value_or("").find(config->mac_address),
      std::string::npos);
}

TEST_F(VmCommandsTest, FailedCreateReportsTheErrorAndLeavesNoStaging) {
  ASSERT_EQ(
      tarneld({"vm", "create", "dev", "--image", image.string(), "--ssh-key", key.string()}).status,
      0);
  // The second create of the same name must fail with status 1 and remove its staging directory.
  auto again =
      tarneld({"vm", "create", "dev", "--image", image.string(), "--ssh-key", key.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.stderr_text, "Error: \"VM 'dev' already exists\"\n");
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".creating-")) << entry.path();
  }

  // The key file is text: bytes that are not UTF-8 are refused, even in the dropped comment.
  ASSERT_TRUE(common::create_file(work / "latin1.pub", std::string(kKey) + " J\xfcrgen\n"));
  // A key file has a small bound; anything longer is not read to its end.
  ASSERT_TRUE(common::create_file(work / "long.pub", std::string(kKey) + std::string(16'384, ' ')));
  const std::pair<fs::path, std::string> refused_keys[] = {
      {work / "missing.pub", "Error: Os { code: 2, kind: NotFound"},
      {work / "latin1.pub", "Error: \"SSH public key file is not UTF-8 text\"\n"},
      {work / "long.pub", "Error: \"SSH public key file is larger than 16 KiB\"\n"},
  };
  // Each bad key file must fail before anything named other appears in the store.
  for (const auto& [key_file, error] : refused_keys) {
    auto refused = tarneld(
        {"vm", "create", "other", "--image", image.string(), "--ssh-key", key_file.string()});
    EXPECT_EQ(refused.status, 1) << key_file;
    EXPECT_TRUE(refused.stderr_text.starts_with(error)) << refused.stderr_text;
    EXPECT_FALSE(fs::exists(root / "other")) << key_file;
  }
}

TEST_F(VmCommandsTest, ConfigureSavesCapsForTheNextStart) {
  ASSERT_EQ(
      tarneld({"vm", "create", "dev", "--image", image.string(), "--ssh-key", key.string()}).status,
      0);
  // Only cpus is given; memory keeps its 2048 MiB, and both values are printed.
  auto configured = tarneld({"vm", "configure", "dev", "--cpus", "4"});
  ASSERT_EQ(configured.status, 0) << configured.stderr_text;
  EXPECT_NE(configured.stdout_text.find("Resource caps saved; they apply on the next VM start"),
            std::string::npos);
  EXPECT_NE(configured.stdout_text.find("cpus=4"), std::string::npos);
  EXPECT_NE(configured.stdout_text.find("memory_mib=2048"), std::string::npos);
  auto config = parse_vm_config(common::read_file(root / "dev" / "config.json").value_or(""));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->cpus, 4u);

  // Neither --cpus nor --memory-mib is given, so the command exits with status 1.
  auto nothing = tarneld({"vm", "configure", "dev"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.stderr_text,
            "Error: \"provide --cpus or --memory-mib to configure resource caps\"\n");
}

}  // namespace
}  // namespace tarnel::daemon
