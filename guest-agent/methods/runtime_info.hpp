#pragma once

#include "guest-agent/engine.hpp"
#include "guest-agent/rpc/method_table.hpp"

namespace tarnel::agent {

// runtime.info: containerd's version and revision and the builder's status; runs outside the
// runtime lock.
void add_runtime_info(MethodTable& table, const Engine& engine);

}  // namespace tarnel::agent
