#include "guest-agent/methods/builder_log.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temp_dir.hpp"

namespace tarnel::agent {
namespace {

TEST(BuilderLog, TheTailStartsAtALineAndIsText) {
  test::TempDir dir;
  const auto log = dir / "buildkit.log";
  struct Case {
    std::string content;
    std::size_t limit;
    std::string tail;
  };
  const Case cases[] = {
      {"starting\nfailed: no containerd\n", 100, "starting\nfailed: no containerd"},
      // The last 12 bytes begin inside "line two": that fragment is left out.
      {"line one\nline two\nend\n", 12, "end"},
      // One line longer than the limit: what is left of it is all there is.
      {"0123456789", 4, "6789"},
      {"bad \xff byte\n", 100, "bad \xEF\xBF\xBD byte"},
      {"", 100, ""},
  };
  for (const auto& c : cases) {
    std::ofstream(log, std::ios::binary | std::ios::trunc) << c.content;
    const auto tail = builder_log_tail(log, c.limit);
    ASSERT_TRUE(tail) << c.content;
    EXPECT_EQ(*tail, c.tail) << c.content;
  }
  EXPECT_EQ(builder_log_tail(dir / "missing").error().message(),
            "cannot read the builder log " + (dir / "missing").string() +
                ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tarnel::agent
