/*
 * Checks render_hosts, which produces a container's hosts file text, and rewrite_mounted_file,
 * which replaces that file's content. render_hosts starts with the two localhost lines, then one
 * line per address followed by its names. The second test confirms a rewrite keeps the same inode
 * and leaves nothing of a longer earlier version.
 */
#include "guest-agent/containers/hosts_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/durable_file.hpp"
#include "tests/support/temp_dir.hpp"

namespace tarnel::agent {
namespace {

TEST(HostsFile, LocalhostFirstThenEachAddressWithItsNames) {
  EXPECT_EQ(render_hosts({}), "127.0.0.1 localhost\n::1 localhost\n");
  // An entry with an empty address is left out, so gone gets no line.
  EXPECT_EQ(
      render_hosts({{"10.89.0.2", {"abc", "web", "api"}}, {"", {"gone"}}, {"10.89.0.3", {"db"}}}),
      "127.0.0.1 localhost\n::1 localhost\n10.89.0.2 abc web api\n10.89.0.3 db\n");
}

// A running container sees its hosts file through a bind mount of that very file.
TEST(HostsFile, IsRewrittenInPlace) {
  test::TempDir dir;
  const auto path = dir / "hosts";
  ASSERT_TRUE(rewrite_mounted_file(path, "a long first version\n"));
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  ASSERT_TRUE(rewrite_mounted_file(path, "short\n"));
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  // The same inode shows the file was written in place rather than replaced, so a bind mount of
  // the old file still sees the new text.
  EXPECT_EQ(before.st_ino, after.st_ino);
  // Reading back short\n shows the file was truncated, with no tail of the longer first version.
  EXPECT_EQ(*common::read_file(path), "short\n");
}

}  // namespace
}  // namespace tarnel::agent
