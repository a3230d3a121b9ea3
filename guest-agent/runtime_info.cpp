/*
 * Registers runtime.info, which asks containerd for its version on the worker pool, queries the
 * builder's status, and returns both with fixed runtime facts in one JSON object.
 */
#include "guest-agent/runtime_info.hpp"

#include "guest-agent/blocking.hpp"
#include "guest-agent/builder_status.hpp"
#include "guest-agent/containerd/version.hpp"

namespace tarnel::agent {
namespace {

boost::asio::awaitable<common::Result<nlohmann::json>> runtime_info(const Runtime& runtime) {
  // containerd::version blocks, so it runs on the runtime's workers while this coroutine waits;
  // its failure ends the call with that same error.
  auto version = co_await on_workers(
      runtime.workers(), [&runtime] { return containerd::version(runtime.containerd()); });
  if (!version) co_return std::unexpected(version.error());
  nlohmann::json builder = co_await builder_status(default_buildctl);
  // Assembled outside co_return: g++ 12 miscompiles braced initialisers there.
  nlohmann::json info = {{"ready", true},
                         {"namespace", containerd_namespace},
                         {"runtime", "containerd"},
                         {"version", *version},
                         {"builder", std::move(builder)}};
  co_return info;
}

}  // namespace

void add_runtime_info(MethodTable& table, const Runtime& runtime) {
  // runtime is captured by reference and must outlive the table.
  table.add("runtime.info", false, [&runtime](const MethodCall&) { return runtime_info(runtime); });
}

}  // namespace tarnel::agent
