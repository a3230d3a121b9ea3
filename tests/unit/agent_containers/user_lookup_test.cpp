/*
 * Tests resolve_user, which turns a Docker-style user string into a uid, gid, supplementary gids
 * and home directory. The string is a name or number, optionally followed by ":group", and the
 * lookup reads passwd and group text held in AccountFiles. The fixture includes a comment line and
 * a malformed line that lookups must pass over.
 */
#include "guest-agent/containers/user_lookup.hpp"

#include <gtest/gtest.h>

namespace tarnel::agent {
namespace {

// The first text is the passwd file and the second the group file. app is listed as a member of
// staff (50) and audio (29), which yields those supplementary groups in that order.
const AccountFiles files{
    "root:x:0:0:root:/root:/bin/sh\n"
    "# a comment\n"
    "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n"
    "app:x:1000:1000::/home/app:/bin/sh\n"
    "broken line\n",
    "root:x:0:\n"
    "staff:x:50:app,other\n"
    "app:x:1000:\n"
    "audio:x:29:app\n"
    "nogroup:x:65534:\n"};

TEST(UserLookup, NamesAndNumbersAsDockerTakesThem) {
  struct Case {
    std::string user;
    std::uint32_t uid;
    std::uint32_t gid;
    std::vector<std::uint32_t> additional;
    std::string home;
  };
  const std::vector<Case> cases{
      {"", 0, 0, {}, "/root"},
      {"root", 0, 0, {}, "/root"},
      {"nobody", 65534, 65534, {}, "/nonexistent"},
      // The user's own group first, then those that list it.
      {"app", 1000, 1000, {50, 29}, "/home/app"},
      {"1000", 1000, 1000, {50, 29}, "/home/app"},
      // An explicit group replaces them all.
      {"app:staff", 1000, 50, {}, "/home/app"},
      {"app:7", 1000, 7, {}, "/home/app"},
      {"nobody:nogroup", 65534, 65534, {}, "/nonexistent"},
      // Numbers need no entry.
      {"4242", 4242, 0, {}, "/"},
      {"4242:4343", 4242, 4343, {}, "/"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_user(c.user, files);
    ASSERT_TRUE(resolved) << c.user << ": " << resolved.error().message();
    EXPECT_EQ(resolved->uid, c.uid) << c.user;
    EXPECT_EQ(resolved->gid, c.gid) << c.user;
    EXPECT_EQ(resolved->additional_gids, c.additional) << c.user;
    EXPECT_EQ(resolved->home, c.home) << c.user;
  }
}

TEST(UserLookup, UnknownNamesFailNamingThem) {
  EXPECT_EQ(resolve_user("ghost", files).error().message(),
            "unable to find user ghost: no matching entries in passwd file");
  EXPECT_EQ(resolve_user("app:ghosts", files).error().message(),
            "unable to find group ghosts: no matching entries in group file");
  // A container without the files knows root by number only.
  EXPECT_EQ(resolve_user("", {})->uid, 0u);
  EXPECT_FALSE(resolve_user("root", {}));
}

}  // namespace
}  // namespace tarnel::agent
