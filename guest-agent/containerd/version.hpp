/*
 * Holds containerd's version and revision, convertible to and from JSON, and declares the call
 * that fetches them.
 */
#pragma once

#include <string>

#include "guest-agent/containerd/client.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent::containerd {

// containerd's own version record.
struct Version {
  std::string version;
  std::string revision;
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(Version, version, revision)

Result<Version> version(const Client& client);

}  // namespace tarnel::agent::containerd
