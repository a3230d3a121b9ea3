#pragma once

#include "nlohmann/json.hpp"

namespace tarnel::agent {

// The system call filter every container runs under unless it is created with
// seccomp=unconfined: the OCI spec's "linux.seccomp" object.
const nlohmann::json& default_seccomp_profile();

// How the agent reports the filter among its security options.
inline constexpr const char* seccomp_security_option = "name=seccomp,profile=builtin";

}  // namespace tarnel::agent
