#pragma once

#include <string_view>

namespace tarnel::agent {

// The exit status Docker gives a process that could not be started, which its clients pass on
// as their own: 127 when the runtime could not find `program`, 126 when it may not be run, and
// `otherwise` for any other reason (a missing working directory, a failed mount).
int start_failure_status(std::string_view message, std::string_view program, int otherwise);

}  // namespace tarnel::agent
