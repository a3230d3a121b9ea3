/*
 * Tests ensure_seed_iso on a VM directory prepared the way a VM's seed is built: the initial seed
 * files, the staged guest agent and the staged shares. The first test inspects the image with
 * isoinfo and blkid. It checks for a Joliet descriptor and the label cidata, requires exactly five
 * files, and requires each file's content to equal the matching file in the seed directory. The
 * second test checks that an existing seed.iso is kept unread and unchanged. It then checks that a
 * build with no seed directory fails with a fixed message prefix and leaves nothing behind.
 */
#include "daemon/provision/seed_iso.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "daemon/provision/guest_agent.hpp"
#include "daemon/provision/seed.hpp"
#include "daemon/provision/shares.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::daemon {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Adds the program name in front and the image after; for example, {"-J", "-x", "/meta-data"} runs
// isoinfo -J -x /meta-data -i <image>. On failure it records a test failure and returns an empty
// string, so the comparisons that follow fail too.
std::string isoinfo(const fs::path& image, std::vector<std::string> args) {
  args.insert(args.begin(), "isoinfo");
  args.insert(args.end(), {"-i", image.string()});
  auto output = test::run_checked(args);
  EXPECT_TRUE(output) << output.error().message();
  return output ? *output : "";
}

class SeedIsoTest : public ::testing::Test {
 protected:
  // The seed directory must exist before write_initial fills it. shared-roots.json must be written
  // under root_ before shares::stage is called with that root.
  void SetUp() override {
    fs::create_directories(vm_ / "seed");
    VmConfig config{.schema_version = 1,
                    .id = "6f1c2a9e-4b21-4c3d-8e5f-0123456789ab",
                    .name = "alpine",
                    .architecture = "aarch64",
                    .cpus = 2,
                    .memory_mib = 2048,
                    .disk_gib = 1,
                    .mac_address = "02:6f:1c:2a:9e:4b"};
    ASSERT_TRUE(seed::write_initial(
        vm_ / "seed", config,
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"));
    ASSERT_TRUE(guest_agent::stage(vm_ / "seed"));
    std::ofstream(root_ / "shared-roots.json") << "[\"/tmp\"]";
    ASSERT_TRUE(shares::stage(root_.path(), vm_));
  }

  test::TempDir root_;
  // Declared after root_, so root_ is already built when this path is derived from it.
  fs::path vm_ = root_ / "alpine";
};

TEST_F(SeedIsoTest, ImageHoldsTheSeedUnderJolietNamesWithLabelCidata) {
  ASSERT_TRUE(test::run_to_end(ensure_seed_iso(vm_)));
  fs::path image = vm_ / "seed.iso";
  // The primary descriptor holds the label in ISO 9660's upper case; the Joliet descriptor,
  // which Linux and cloud-init read, keeps "cidata" as written.
  EXPECT_THAT(isoinfo(image, {"-d"}), HasSubstr("Joliet with UCS level 3 found"));
  // The -o value form prints only the value followed by a newline, hence "cidata\n" below.
  auto label = test::run_checked({"blkid", "-p", "-o", "value", "-s", "LABEL", image.string()});
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(*label, "cidata\n");

  std::set<std::string> listed;
  std::istringstream listing(isoinfo(image, {"-J", "-f"}));
  for (std::string line; std::getline(listing, line);) listed.insert(line);
  const std::set<std::string> names = {"/meta-data", "/user-data", "/network-config",
                                       "/tarnel-agent.gz", "/shared-roots.json"};
  // Set equality also rejects any extra file in the image.
  EXPECT_EQ(listed, names);
  for (const std::string& name : names) {
    // substr(1) drops the leading slash; for example, "/user-data" is compared with
    // vm_/seed/user-data.
    EXPECT_EQ(isoinfo(image, {"-J", "-x", name}), read(vm_ / "seed" / name.substr(1))) << name;
  }
  for (const auto& entry : fs::directory_iterator(vm_)) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(StartsWith("seed-")));
  }
}

TEST_F(SeedIsoTest, AnExistingImageIsKeptAndAFailedBuildLeavesNothing) {
  // The content is not an ISO image at all, so an unchanged file shows the existing image was
  // neither rebuilt nor checked.
  std::ofstream(vm_ / "seed.iso") << "cached";
  ASSERT_TRUE(test::run_to_end(ensure_seed_iso(vm_)));
  EXPECT_EQ(read(vm_ / "seed.iso"), "cached");

  fs::remove(vm_ / "seed.iso");
  // Without the seed directory there is nothing to build from, which forces the failure.
  fs::remove_all(vm_ / "seed");
  auto failed = test::run_to_end(ensure_seed_iso(vm_));
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), StartsWith("cannot create NoCloud ISO: "));
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(vm_)) left.push_back(entry.path().filename());
  // Both seed.iso and the seed directory were removed above, so any entry listed here was left by
  // the failed build.
  EXPECT_TRUE(left.empty()) << left.front();
}

}  // namespace
}  // namespace tarnel::daemon
