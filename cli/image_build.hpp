#pragma once

#include <boost/asio/awaitable.hpp>

#include "cli/command.hpp"
#include "cli/image_build_options.hpp"
#include "common/error.hpp"

namespace tarnel::cli {

// `tarnel image build`: the Docker CLI's Buildx builds the context with the builder "tarnel"
// and loads the image into the VM; its progress goes to standard error (or, with --json, into
// "stderr" events). Ctrl+C abandons the build with status 130.
boost::asio::awaitable<common::Result<int>> run_image_build(Invocation invocation,
                                                            ImageBuildOptions options);

}  // namespace tarnel::cli
