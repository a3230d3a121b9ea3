#pragma once

#include <string_view>

#include "common/error.hpp"
#include "nlohmann/json.hpp"

// The checks that option values pass while the command line is parsed. Each failure message is
// the whole explanation shown to the user.
namespace tarnel::cli {

// "[127.0.0.1:]HOST_PORT:CONTAINER_PORT[/tcp]" as a port mapping object
// {"container_port", "host_port", "protocol": "tcp"}.
common::Result<nlohmann::json> parse_publish(std::string_view text);

// "SOURCE:/CONTAINER/PATH[:ro|rw]" as a mount object {"read_only", "source", "target"}, with
// "create_host_path": true when the source is a host path.
common::Result<nlohmann::json> parse_volume(std::string_view text);

// KEY=VALUE with a non-empty key.
common::Result<void> check_env(std::string_view text);

// no, always, unless-stopped, on-failure or on-failure:MAX_RETRIES.
common::Result<void> check_restart(std::string_view text);

// A finite number of CPUs greater than zero.
common::Result<double> parse_cpus(std::string_view text);

}  // namespace tarnel::cli
