/*
 * Serves every network.<operation> method through one prefix handler. The handler decodes
 * NetworkParams and runs run_operation on the worker pool. run_operation reads the operation from
 * the method name and sends it to the engine's NetworkStore or to the container runtime.
 * network_object renders a stored network in a Docker-like shape: the driver, scope and IPAM
 * fields are fixed, and the runtime is asked for the current members.
 */
#include "guest-agent/methods/networks.hpp"

#include "common/blocking.hpp"
#include "guest-agent/rpc/params.hpp"
#include "guest-agent/rpc/result_json.hpp"

namespace tarnel::agent {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;

// Only id, name, subnet, labels and members vary, so each network reports one bridge subnet.
json network_object(const NetworkRecord& network, const ContainerRuntime& runtime) {
  return json{
      {"Id", network.id},
      {"Name", network.name},
      {"Driver", "bridge"},
      {"Scope", "local"},
      {"Internal", false},
      {"Attachable", true},
      {"EnableIPv6", false},
      {"IPAM", {{"Driver", "default"}, {"Config", json::array({{{"Subnet", network.subnet}}})}}},
      {"Containers", runtime.network_members(network)},
      {"Labels", network.labels},
      {"Options", json::object()},
  };
}

Result<json> run_operation(const NetworkStore& networks, ContainerRuntime& runtime,
                           std::string_view method, const NetworkParams& params) {
  // The operation is everything after the first dot, so "network.connect" gives "connect". The
  // prefix handler only receives names starting with "network.", so the dot is present.
  const std::string_view operation = method.substr(method.find('.') + 1);
  const auto object = [&runtime](const NetworkRecord& network) {
    return network_object(network, runtime);
  };
  if (operation == "create") return render(networks.create(params.name, params.labels), object);
  if (operation == "inspect") return render(networks.find(params.name), object);
  if (operation == "remove") {
    auto network = networks.find(params.name);
    if (!network) return std::unexpected(network.error());
    // The in-use check is skipped for default_network. For any other network, a container still
    // using it makes removal fail before the store is touched.
    if (network->name != default_network && runtime.network_user(*network)) {
      return fail("network is in use");
    }
    // A successful removal answers with the removed network's name only.
    return render(networks.remove(params.name),
                  [](const NetworkRecord& removed) { return json(removed.name); });
  }
  if (operation == "list") {
    auto all = networks.list();
    if (!all) return std::unexpected(all.error());
    json objects = json::array();
    for (const auto& network : *all) objects.push_back(object(network));
    return objects;
  }
  // connect and disconnect pass the network and container references to the runtime unchanged; the
  // store is not consulted here.
  if (operation == "connect") return runtime.connect(params.name, params.container, params.aliases);
  if (operation == "disconnect") return runtime.disconnect(params.name, params.container);
  // Any other suffix fails here, on the worker, rather than as an unknown method.
  return fail("unsupported network operation");
}

}  // namespace

void add_network_methods(MethodTable& table, const Engine& engine, ContainerRuntime& runtime) {
  table.add_prefix(
      "network.",
      [&engine, &runtime](const MethodCall& call) -> boost::asio::awaitable<Result<json>> {
        auto params = decode_network_params(call.params);
        if (!params) co_return std::unexpected(params.error());
        // Named, and by value: see on_workers.
        auto blocking = [&engine, &runtime, method = std::string(call.method),
                         params = std::move(*params), lock = call.lock] {
          return run_operation(engine.networks(), runtime, method, params);
        };
        co_return co_await common::on_workers(engine.workers(), std::move(blocking));
      });
}

}  // namespace tarnel::agent
