#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/run_command.hpp"

namespace tarnel {
namespace {

// The guest runs these with its own shell at boot, where a syntax error would only show up as
// a VM that never becomes ready.
TEST(GuestScripts, ShellScriptsParse) {
  for (const char* file : {"tarnel-install-agent", "tarnel-trim", "tarnel-trim.hourly",
                           "tarnel-agent.initd", "tarnel-buildkit.initd", "tarnel-metrics.initd"}) {
    auto checked = test::run_command(
        {"sh", "-n", (std::filesystem::path(TARNEL_SOURCE_DIR) / "guest" / file).string()});
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(checked->status, 0) << file << ": " << checked->stderr_text;
  }
}

}  // namespace
}  // namespace tarnel
