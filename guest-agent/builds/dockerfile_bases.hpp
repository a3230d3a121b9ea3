#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarnel::agent::builds {

using BuildArgs = std::map<std::string, std::string>;

// The images a Dockerfile builds on, in the order it first names them: each stage's FROM that
// is neither an earlier stage nor `scratch`, and each COPY --from that names no stage. Variables
// in them are expanded from the ARGs before the first FROM, which `build_args` override, as the
// builder will expand them. Only these lines are read: what they mean is the builder's business;
// the agent needs the names to hand the builder those images from its own store.
std::vector<std::string> dockerfile_bases(std::string_view dockerfile, const BuildArgs& build_args);

}  // namespace tarnel::agent::builds
