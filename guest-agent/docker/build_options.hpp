#pragma once

#include <string_view>

#include "common/error.hpp"
#include "guest-agent/builds/buildah.hpp"

namespace tarnel::agent::docker {

// The options of POST /build from its query string (`target` of the request line, from "?"
// on, or the whole of it). Tags come back as full names. What cannot be honoured is refused:
// "invalid ..." for malformed values, "unsupported ..." for what the guest's builder does not
// do (remote contexts, BuildKit sessions, other platforms, network modes but the default).
// Resource limits of RUN steps, `pull` (base images always come from the local store), `rm`
// and `forcerm` (intermediate containers are always removed, none would be reachable) and
// `cachefrom` (the local build cache is always used) are accepted and have no effect.
common::Result<builds::BuildOptions> build_options(std::string_view query,
                                                   std::string_view architecture);

}  // namespace tarnel::agent::docker
