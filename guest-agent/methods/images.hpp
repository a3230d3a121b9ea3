#pragma once

#include "guest-agent/engine.hpp"
#include "guest-agent/rpc/method_table.hpp"

namespace tarnel::agent {

// image.pull, image.list, image.inspect, image.tag (outside the runtime lock) and image.remove
// (under it). The image work itself blocks and runs on the worker pool.
void add_image_methods(MethodTable& table, Engine& engine);

}  // namespace tarnel::agent
