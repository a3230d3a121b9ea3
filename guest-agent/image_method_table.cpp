/*
 * Registers the image methods on a method table, each as a coroutine handler that decodes the
 * call's target options and then hands the blocking containerd work to the runtime's worker pool.
 * Pull differs in that its work also gets a text sink tied to the call's output and a stop token,
 * so progress lines reach the caller while it runs. Handlers capture the runtime by reference, so
 * it must outlive the table.
 */
#include "guest-agent/image_method_table.hpp"

#include "guest-agent/blocking.hpp"
#include "guest-agent/blocking_output.hpp"
#include "guest-agent/images/image_methods.hpp"
#include "guest-agent/params.hpp"

namespace tarnel::agent {
namespace {

using common::Result;
using nlohmann::json;

// A handler that decodes the shared parameters and runs `work(client, options)` on the pool.
template <class Work>
MethodHandler blocking_method(Runtime& runtime, Work work) {
  return [&runtime, work](const MethodCall& call) -> boost::asio::awaitable<Result<json>> {
    auto options = decode_target_options(call.params);
    if (!options) co_return std::unexpected(options.error());
    // options lives in the coroutine frame, which stays suspended until the pool has run this
    // lambda, so the references captured here remain valid.
    co_return co_await on_workers(runtime.workers(), [&runtime, &work, &options] {
      return work(runtime.containerd(), *options);
    });
  };
}

boost::asio::awaitable<Result<json>> pull(Runtime& runtime, const MethodCall& call) {
  auto options = decode_target_options(call.params);
  if (!options) co_return std::unexpected(options.error());
  co_return co_await on_workers_with_output(
      runtime.workers(), call.output, [&](const TextSink& sink, std::stop_token stop) {
        return images::image_pull(runtime.containerd(), options->image, sink, std::move(stop));
      });
}

}  // namespace

void add_image_methods(MethodTable& table, Runtime& runtime) {
  using Client = containerd::Client;
  table.add("image.pull", false,
            [&runtime](const MethodCall& call) { return pull(runtime, call); });
  // Options are still decoded and then ignored, so malformed params fail this method too.
  table.add("image.list", false, blocking_method(runtime, [](const Client& client, auto&) {
              return images::image_list(client);
            }));
  table.add("image.inspect", false,
            blocking_method(runtime, [](const Client& client, const TargetOptions& options) {
              return images::image_inspect(client, options.image);
            }));
  table.add("image.tag", false,
            blocking_method(runtime, [](const Client& client, const TargetOptions& options) {
              return images::image_tag(client, options.image, options.name);
            }));
  table.add(
      "image.remove", true,
      blocking_method(runtime, [&runtime](const Client& client, const TargetOptions& options) {
        // The callback asks the runtime's trimmer to run; image_remove calls it only after the
        // record is gone.
        return images::image_remove(client, options.image, options.force,
                                    [&runtime] { runtime.trimmer().request(); });
      }));
}

}  // namespace tarnel::agent
