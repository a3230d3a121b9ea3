/*
 * Checks builder_status against small shell scripts passed as the buildctl path. One succeeds only
 * for the exact worker query, one always exits 1, and one path has no file at all. Each call runs
 * to completion on the AsyncRunner, and its JSON reply is compared whole.
 */
#include "guest-agent/methods/builder_status.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/async_runner.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The reply expected for every failure: a non-zero exit and a program that cannot be found both
// give this same object.
const json unavailable{
    {"ready", false},
    {"error", "BuildKit unavailable; see its log with `tarnel system builder-log`"}};

// Writes a `#!/bin/sh` script around `body`; owner_all sets the mode to rwx for the owner alone,
// so the file can be run.
fs::path script(const test::TempDir& dir, const std::string& name, const std::string& body) {
  const fs::path path = dir / name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(BuilderStatus, ReadyOnlyWhenBuildctlListsWorkers) {
  test::TempDir dir;
  test::AsyncRunner runner;
  // Succeeds only when asked exactly for the workers of the builder's socket.
  const auto answering =
      script(dir, "buildctl-ok",
             R"([ "$*" = "--addr unix:///run/buildkit/buildkitd.sock debug workers" ] || exit 9)");
  // Any other argument list exits 9, so this reply also proves the exact arguments builder_status
  // passes. The ready reply adds fixed worker and namespace fields.
  EXPECT_EQ(runner.run(builder_status(answering)), (json{{"ready", true},
                                                         {"worker", "containerd"},
                                                         {"namespace", "tarnel-buildkit"},
                                                         {"image_namespace", "tarnel"}}));
  EXPECT_EQ(runner.run(builder_status(script(dir, "buildctl-down", "exit 1"))), unavailable);
  EXPECT_EQ(runner.run(builder_status(dir / "missing")), unavailable);
}

}  // namespace
}  // namespace tarnel::agent
