/*
 * Answers runtime.info in two steps. It first asks containerd for its version on the worker pool,
 * then awaits the builder's status, and finally combines both with fixed fields.
 */
#include "guest-agent/methods/runtime_info.hpp"

#include "common/blocking.hpp"
#include "guest-agent/containerd/version.hpp"
#include "guest-agent/methods/builder_status.hpp"

namespace tarnel::agent {
namespace {

boost::asio::awaitable<common::Result<nlohmann::json>> runtime_info(const Engine& engine) {
  auto version = co_await common::on_workers(
      engine.workers(), [&engine] { return containerd::version(engine.containerd()); });
  // A failed version query fails the whole call, and the builder status is then not asked for.
  if (!version) co_return std::unexpected(version.error());
  nlohmann::json builder = co_await builder_status(default_buildctl);
  // Assembled outside co_return: g++ 12 miscompiles braced initialisers there.
  nlohmann::json info = {{"ready", true},
                         {"namespace", containerd_namespace},
                         {"runtime", "containerd"},
                         {"version", *version},
                         {"builder", std::move(builder)}};
  // "ready" is always true in an answer, since every failure has already returned an error above.
  co_return info;
}

}  // namespace

void add_runtime_info(MethodTable& table, const Engine& engine) {
  table.add("runtime.info", [&engine](const MethodCall&) { return runtime_info(engine); });
}

}  // namespace tarnel::agent
