#include "guest-agent/methods/networks.hpp"

#include "common/blocking.hpp"
#include "guest-agent/rpc/params.hpp"
#include "guest-agent/rpc/result_json.hpp"

namespace tarnel::agent {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;

json network_object(const NetworkRecord& network) {
  return json{
      {"Id", network.id},
      {"Name", network.name},
      {"Driver", "bridge"},
      {"Scope", "local"},
      {"Internal", false},
      {"Attachable", true},
      {"EnableIPv6", false},
      {"IPAM", {{"Driver", "default"}, {"Config", json::array({{{"Subnet", network.subnet}}})}}},
      // Containers join networks once they exist; until then no network has any.
      {"Containers", json::object()},
      {"Labels", network.labels},
      {"Options", json::object()},
  };
}

Result<json> run_operation(const NetworkStore& networks, std::string_view method,
                           const NetworkParams& params) {
  const std::string_view operation = method.substr(method.find('.') + 1);
  if (operation == "create") {
    return render(networks.create(params.name, params.labels), network_object);
  }
  if (operation == "inspect") return render(networks.find(params.name), network_object);
  if (operation == "remove") {
    return render(networks.remove(params.name),
                  [](const NetworkRecord& removed) { return json(removed.name); });
  }
  if (operation == "list") {
    auto all = networks.list();
    if (!all) return std::unexpected(all.error());
    json objects = json::array();
    for (const auto& network : *all) objects.push_back(network_object(network));
    return objects;
  }
  // Attaching containers to networks arrives with the containers themselves.
  if (operation == "connect" || operation == "disconnect") {
    return fail("unknown method " + std::string(method));
  }
  return fail("unsupported network operation");
}

}  // namespace

void add_network_methods(MethodTable& table, const Engine& engine) {
  table.add_prefix("network.",
                   [&engine](const MethodCall& call) -> boost::asio::awaitable<Result<json>> {
                     auto params = decode_network_params(call.params);
                     if (!params) co_return std::unexpected(params.error());
                     // Named, and by value: see on_workers.
                     auto blocking = [&engine, method = std::string(call.method),
                                      params = std::move(*params), lock = call.lock] {
                       return run_operation(engine.networks(), method, params);
                     };
                     co_return co_await common::on_workers(engine.workers(), std::move(blocking));
                   });
}

}  // namespace tarnel::agent
