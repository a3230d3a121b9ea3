#pragma once

#include "guest-agent/method_table.hpp"
#include "guest-agent/runtime.hpp"

namespace tarnel::agent {

// image.pull, image.list, image.inspect, image.tag (outside the runtime lock) and image.remove
// (under it). The image work itself blocks and runs on the worker pool.
void add_image_methods(MethodTable& table, Runtime& runtime);

}  // namespace tarnel::agent
