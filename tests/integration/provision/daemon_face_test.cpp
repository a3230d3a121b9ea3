#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/disk_image.hpp"
#include "tests/support/run_command.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The daemon prepares the managed VM and its identity, then stops short of running it.
TEST(DaemonFace, PreparesTheManagedVmThenSaysRunningIsNotAvailable) {
  test::TempDir dir;
  test::write_disk_image(dir / "disk.raw", 4096);
  fs::path root = dir / "vms";
  std::vector<std::string> argv = {"env",
                                   "NO_COLOR=1",
                                   TARNELD_PATH,
                                   "--vm-root",
                                   root.string(),
                                   "--image",
                                   (dir / "disk.raw").string(),
                                   "--cpus",
                                   "1",
                                   "--memory-mib",
                                   "256",
                                   "--disk-gib",
                                   "1"};
  for (int start = 0; start < 2; ++start) {
    auto run = test::run_command(argv);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->status, 1) << run->stdout_text;
    EXPECT_EQ(run->stderr_text, "Error: \"Running the managed VM is not available yet\"\n");
    EXPECT_THAT(
        run->stdout_text,
        HasSubstr(" INFO tarneld::runner::macos: Managed VM and SSH identity ready vm=alpine "
                  "private_key=" +
                  (root / ".ssh" / "id_ed25519").string() + "\n"));
    EXPECT_TRUE(fs::exists(root / "alpine" / "seed" / "meta-data"));
  }
}

}  // namespace
}  // namespace tarnel
