#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/builds/buildah.hpp"

namespace tarnel::agent::builds {

// Takes each piece of the build's output as it comes.
using BuildOutput = std::function<boost::asio::awaitable<void>(std::string_view)>;

struct BuildEnd {
  int status = 0;  // buildah's exit status
  // buildah's own last word on a failure ("building at STEP ...: exit status 3"), without its
  // "Error: " prefix; empty when it said nothing.
  std::string complaint;
};

// Runs `buildah bud` with `arguments`, its output (standard output and error as they come) to
// `output`, its temporary files in `scratch`. Cancelling the coroutine kills buildah and every
// process its RUN steps started.
boost::asio::awaitable<common::Result<BuildEnd>> run_build(const BuildahStore& store,
                                                           std::vector<std::string> arguments,
                                                           std::filesystem::path scratch,
                                                           BuildOutput output);

}  // namespace tarnel::agent::builds
