/*
 * Checks whether BuildKit answers by running `buildctl debug workers` against its socket, and
 * reports a fixed JSON status.
 */
#include "guest-agent/methods/builder_status.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "common/process.hpp"

namespace tarnel::agent {

boost::asio::awaitable<nlohmann::json> builder_status(std::filesystem::path buildctl) {
  // Built outside the co_await and co_return expressions: g++ 12 miscompiles braced
  // initialisers there.
  std::vector<std::string> argv{buildctl.string(), "--addr", "unix:///run/buildkit/buildkitd.sock",
                                "debug", "workers"};
  auto workers = co_await common::run_program(std::move(argv), std::chrono::seconds(3));
  nlohmann::json status;
  // A failure to run buildctl and a nonzero exit both count as unavailable. The ready fields are
  // constants, not read from buildctl's output.
  if (workers && workers->status == 0) {
    status = {{"ready", true},
              {"worker", "containerd"},
              {"namespace", "tarnel-buildkit"},
              {"image_namespace", "tarnel"}};
  } else {
    status = {{"ready", false},
              {"error", "BuildKit unavailable; see its log with `tarnel system builder-log`"}};
  }
  co_return status;
}

}  // namespace tarnel::agent
