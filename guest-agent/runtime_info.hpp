#pragma once

#include "guest-agent/method_table.hpp"
#include "guest-agent/runtime.hpp"

namespace tarnel::agent {

// runtime.info: containerd's version and revision and the builder's status; runs outside the
// runtime lock.
void add_runtime_info(MethodTable& table, const Runtime& runtime);

}  // namespace tarnel::agent
