#pragma once

#include <cstdint>
#include <string_view>

namespace tarnel::agent {

// Whether a container whose task has exited starts again: never after an explicit stop;
// "always" and "unless-stopped" always; "on-failure" after a non-zero exit, and with ":N" only
// while fewer than N attempts were made; "no" (and anything else) never.
bool should_restart(bool stopped, std::int64_t exit_code, std::string_view policy,
                    std::int64_t attempts);

}  // namespace tarnel::agent
