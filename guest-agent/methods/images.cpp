/*
 * Registers the image.* methods. Each handler decodes the shared target options in its coroutine
 * and then hands the containerd work to the engine's worker pool. blocking_method gives the four
 * methods that return one JSON result a common shape. image.pull goes through
 * on_workers_with_output instead, so that pull progress reaches the caller while it runs.
 */
#include "guest-agent/methods/images.hpp"

#include "common/blocking.hpp"
#include "guest-agent/images/image_methods.hpp"
#include "guest-agent/rpc/blocking_output.hpp"
#include "guest-agent/rpc/params.hpp"

namespace tarnel::agent {
namespace {

using common::Result;
using nlohmann::json;

// A handler that decodes the shared parameters and runs `work(client, options)` on the pool.
template <class Work>
MethodHandler blocking_method(Engine& engine, Work work) {
  return [&engine, work](const MethodCall& call) -> boost::asio::awaitable<Result<json>> {
    // Decoding happens before any worker is used, so malformed params fail without taking a
    // thread.
    auto options = decode_target_options(call.params);
    if (!options) co_return std::unexpected(options.error());
    // By value, and named: see on_workers. The engine outlives the pool.
    auto blocking = [&engine, work, target = std::move(*options), lock = call.lock] {
      return work(engine.containerd(), target);
    };
    co_return co_await common::on_workers(engine.workers(), std::move(blocking));
  };
}

boost::asio::awaitable<Result<json>> pull(Engine& engine, const MethodCall& call) {
  auto options = decode_target_options(call.params);
  if (!options) co_return std::unexpected(options.error());
  // Only the image reference is copied out of the options, since the pull needs nothing else from
  // them.
  auto blocking = [&engine, image = options->image](const TextSink& sink, std::stop_token stop) {
    return images::image_pull(engine.containerd(), image, sink, std::move(stop));
  };
  co_return co_await on_workers_with_output(engine.workers(), call.output, std::move(blocking));
}

}  // namespace

void add_image_methods(MethodTable& table, Engine& engine) {
  using Client = containerd::Client;
  table.add("image.pull", [&engine](const MethodCall& call) { return pull(engine, call); });
  // The options are ignored, but the params are still decoded, so unknown or mistyped members are
  // refused here as well.
  table.add("image.list", blocking_method(engine, [](const Client& client, auto&) {
              return images::image_list(client);
            }));
  table.add("image.inspect",
            blocking_method(engine, [](const Client& client, const TargetOptions& options) {
              return images::image_inspect(client, options.image);
            }));
  table.add("image.tag",
            blocking_method(engine, [](const Client& client, const TargetOptions& options) {
              return images::image_tag(client, options.image, options.name);
            }));
  table.add("image.remove",
            blocking_method(engine, [&engine](const Client& client, const TargetOptions& options) {
              // The last argument is a callback that asks the engine's trimmer for a run;
              // image_remove decides whether and when to call it.
              return images::image_remove(client, options.image, options.force,
                                          [&engine] { engine.trimmer().request(); });
            }));
}

}  // namespace tarnel::agent
