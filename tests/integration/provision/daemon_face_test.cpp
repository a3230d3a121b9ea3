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
using ::testing::Not;

// The daemon prepares the managed VM and its identity before anything runs, and a second start
// finds what the first prepared. Here a directory stands where the builder socket goes, so the
// host services cannot start: the run ends there, before any VM exists, with the sockets already
// bound removed again.
TEST(DaemonFace, PreparesTheManagedVmThenStopsWhenAServiceCannotStart) {
  test::TempDir dir;
  test::write_disk_image(dir / "disk.raw", 4096);
  fs::path root = dir / "vms";
  fs::create_directories(root / "buildkit.sock");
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
    EXPECT_EQ(run->stderr_text, "Error: \"refusing to replace a non-socket at buildkit.sock\"\n");
    EXPECT_THAT(
        run->stdout_text,
        HasSubstr(" INFO tarneld::runner::linux: Managed VM and SSH identity ready vm=alpine "
                  "private_key=" +
                  (root / ".ssh" / "id_ed25519").string() + "\n"));
    EXPECT_THAT(run->stdout_text, Not(HasSubstr("VM starting")));
    EXPECT_TRUE(fs::exists(root / "alpine" / "seed" / "meta-data"));
    EXPECT_TRUE(fs::exists(root / "alpine" / "seed.iso"));
    EXPECT_FALSE(fs::exists(root / "tarneld.sock"));
    EXPECT_FALSE(fs::exists(root / "docker.sock"));
  }
}

}  // namespace
}  // namespace tarnel
