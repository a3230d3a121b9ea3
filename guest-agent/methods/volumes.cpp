/*
 * Registers the volume.* methods as operations on the engine's VolumeStore. Each operation is
 * wrapped by with_options, which decodes the shared target options and runs the operation on the
 * worker pool while holding a copy of the call's lock. Single volumes are answered in a
 * capitalised, Docker-like shape, and the list uses a shorter lowercase entry.
 */
#include "guest-agent/methods/volumes.hpp"

#include "common/blocking.hpp"
#include "guest-agent/rpc/params.hpp"
#include "guest-agent/rpc/result_json.hpp"

namespace tarnel::agent {
namespace {

using common::Result;
using nlohmann::json;

// Used for create and inspect; Driver and Scope are always "local".
json volume_object(const Volume& volume) {
  return json{{"Name", volume.name},
              {"Mountpoint", volume.mountpoint.string()},
              {"Driver", "local"},
              {"Scope", "local"},
              {"Labels", volume.labels}};
}

// The list entry carries only what varies per volume, with no Driver or Scope.
json volume_entry(const Volume& volume) {
  return json{
      {"name", volume.name}, {"mountpoint", volume.mountpoint.string()}, {"labels", volume.labels}};
}

// A handler that decodes the shared parameters and runs a store operation on the worker pool.
template <class Operation>
MethodHandler with_options(const Engine& engine, Operation operation) {
  return [&engine, operation](const MethodCall& call) -> boost::asio::awaitable<Result<json>> {
    auto options = decode_target_options(call.params);
    if (!options) co_return std::unexpected(options.error());
    // Named, and by value: see on_workers.
    auto blocking = [operation, target = std::move(*options), lock = call.lock] {
      return operation(target);
    };
    co_return co_await common::on_workers(engine.workers(), std::move(blocking));
  };
}

}  // namespace

void add_volume_methods(MethodTable& table, const Engine& engine, const ContainerRuntime& runtime) {
  // The store is looked up once and captured by reference in each operation, so it must live as
  // long as the table's handlers.
  const VolumeStore& volumes = engine.volumes();
  table.add("volume.create",
            with_options(engine, [&volumes](const TargetOptions& options) -> Result<json> {
              return render(volumes.create(options.name, options.labels), volume_object);
            }));
  table.add("volume.inspect",
            with_options(engine, [&volumes](const TargetOptions& options) -> Result<json> {
              return render(volumes.inspect(options.name), volume_object);
            }));
  table.add("volume.list", with_options(engine, [&volumes](const TargetOptions&) -> Result<json> {
              auto all = volumes.list();
              if (!all) return std::unexpected(all.error());
              json entries = json::array();
              for (const auto& volume : *all) entries.push_back(volume_entry(volume));
              return entries;
            }));
  table.add(
      "volume.remove",
      with_options(engine, [&volumes, &runtime](const TargetOptions& options) -> Result<json> {
        // The in-use check comes first and force does not bypass it. A volume that volume_user
        // reports fails with the string it returned, for example "volume is in use by web".
        if (auto user = runtime.volume_user(options.name)) {
          return common::fail("volume is in use by " + *user);
        }
        // The answer is the requested name, not anything the store returns.
        return render(volumes.remove(options.name, options.force),
                      [&] { return json(options.name); });
      }));
}

}  // namespace tarnel::agent
