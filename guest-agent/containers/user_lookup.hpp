#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarnel::agent {

// Who a container process runs as, and its home.
struct ProcessUser {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> additional_gids;
  std::string home = "/";
};

// The text of the container's /etc/passwd and /etc/group, empty where it has none.
struct AccountFiles {
  std::string passwd;
  std::string group;
};

// `user` as Docker takes it: USER or UID, either with ":GROUP" or ":GID"; empty is root. Names
// must be in the container's files; numbers need not be. Without an explicit group the process
// gets the user's own group and the groups that list the user as a member.
common::Result<ProcessUser> resolve_user(std::string_view user, const AccountFiles& files);

}  // namespace tarnel::agent
