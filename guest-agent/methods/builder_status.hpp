#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>

#include "nlohmann/json.hpp"

namespace tarnel::agent {

inline constexpr const char* default_buildctl = "/usr/bin/buildctl";

// Asks BuildKit for its workers through `buildctl` (3 seconds at most). Ready:
// {"ready": true, "worker": "containerd", ...}; any failure, including a missing buildctl:
// {"ready": false, "error": "BuildKit unavailable; ..."}.
boost::asio::awaitable<nlohmann::json> builder_status(std::filesystem::path buildctl);

}  // namespace tarnel::agent
