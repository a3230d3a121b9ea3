/*
 * Drives a network's CNI plugin chain for one container: add runs each plugin's ADD in list order,
 * passing on the previous plugin's result as prevResult, and remove runs DEL in reverse. Each
 * plugin is the program in plugin_dir named by its type, given its config on stdin and the CNI_*
 * variables in its environment. After every ADD step the result is written to a per-container,
 * per-network cache file that remove reads back for DEL. add then picks the container's IPv4
 * address out of the final result by subnet.
 */
#include "guest-agent/containers/cni.hpp"

#include <arpa/inet.h>

#include <chrono>
#include <system_error>

#include "common/durable_file.hpp"
#include "common/json_members.hpp"
#include "common/process.hpp"
#include "guest-agent/stores/cni_config.hpp"
#include "guest-agent/stores/directories.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using common::fail;
using common::Result;
using nlohmann::json;
using nlohmann::ordered_json;

// Passed to run_program_blocking as the time limit of each single plugin run.
constexpr auto plugin_time_limit = std::chrono::seconds(30);

// Each entry looks like {"hostPort": 8080, "containerPort": 80, "protocol": "tcp"}.
json port_mappings(const std::vector<PortMapping>& ports) {
  json list = json::array();
  for (const auto& port : ports) {
    list.push_back({{"hostPort", port.host_port},
                    {"containerPort", port.container_port},
                    {"protocol", port.protocol}});
  }
  return list;
}

// The configuration one plugin of the chain reads on its standard input.
json plugin_config(const ordered_json& list, const ordered_json& plugin,
                   const Attachment& attachment, const json& previous) {
  // Copies the ordered plugin object through its text into a plain json, which the lines below
  // then extend.
  json config = json::parse(plugin.dump());
  config["cniVersion"] = list["cniVersion"];
  config["name"] = list["name"];
  const auto* capabilities = common::find_member(config, "capabilities");
  // Only a plugin whose capabilities set portMappings to true gets runtimeConfig; one without a
  // capabilities member gets none.
  if (capabilities && capabilities->value("portMappings", false)) {
    config["runtimeConfig"] = {{"portMappings", port_mappings(attachment.ports)}};
  }
  // The first plugin of a chain gets no prevResult, since previous starts out null.
  if (!previous.is_null()) config["prevResult"] = previous;
  return config;
}

// The plugin's own message from its error document, else what it printed.
std::string plugin_failure(const common::CompletedProcess& done) {
  // With false as the last argument parse does not throw, so output that is not JSON leaves a
  // discarded value instead.
  const json error = json::parse(done.stdout_text, nullptr, false);
  std::string message = common::text_member(error, "msg");
  const std::string details = common::text_member(error, "details");
  // With msg "no IP" and details "pool full" the message is "no IP: pool full"; with neither,
  // stderr is used, or stdout when stderr is empty.
  if (!details.empty()) message += (message.empty() ? "" : ": ") + details;
  if (message.empty()) message = done.stderr_text.empty() ? done.stdout_text : done.stderr_text;
  return message;
}

Result<json> run_plugin(const fs::path& plugin_dir, const std::string& command,
                        const Attachment& attachment, const json& config) {
  const std::string type = common::text_member(config, "type");
  common::SpawnOptions spawn;
  // The binary is the config's type looked up in plugin_dir, for example plugin_dir/bridge for
  // type "bridge".
  spawn.argv = {(plugin_dir / type).string()};
  spawn.env = {"CNI_COMMAND=" + command, "CNI_CONTAINERID=" + attachment.container_id,
               "CNI_NETNS=" + attachment.netns, "CNI_IFNAME=" + attachment.interface,
               "CNI_PATH=" + plugin_dir.string()};
  auto done = common::run_program_blocking(spawn, plugin_time_limit, config.dump());
  if (!done) return std::unexpected(done.error());
  if (done->status != 0) {
    return fail("CNI plugin " + type + " " + command + " failed: " + plugin_failure(*done));
  }
  // Only ADD answers with a result; DEL and any other command yield null.
  if (command != "ADD") return json(nullptr);
  json result = json::parse(done->stdout_text, nullptr, false);
  // Output that is not a JSON object, including output that did not parse, counts as a failure.
  if (!result.is_object()) return fail("CNI plugin " + type + " answered no result");
  return result;
}

// IPv4 only: an IPv6 address or subnet fails inet_pton, and so does a subnet without a "/", giving
// false.
bool in_subnet(const std::string& address, const std::string& subnet) {
  const auto slash = subnet.find('/');
  in_addr ip{}, network{};
  if (slash == std::string::npos || ::inet_pton(AF_INET, address.c_str(), &ip) != 1 ||
      ::inet_pton(AF_INET, subnet.substr(0, slash).c_str(), &network) != 1) {
    return false;
  }
  const int bits = std::stoi(subnet.substr(slash + 1));
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (ntohl(ip.s_addr) & mask) == (ntohl(network.s_addr) & mask);
}

}  // namespace

// Returns the first address in the result's "ips" whose address, without its prefix length, lies
// in subnet; empty when there is no such entry or "ips" is not an array.
std::string address_in_subnet(const json& result, const std::string& subnet) {
  const auto* ips = common::find_member(result, "ips");
  if (!ips || !ips->is_array()) return {};
  for (const auto& entry : *ips) {
    const std::string cidr = common::text_member(entry, "address");
    const std::string address = cidr.substr(0, cidr.find('/'));
    if (in_subnet(address, subnet)) return address;
  }
  return {};
}

fs::path CniRunner::cache_path(const Attachment& attachment) const {
  // One file per container and network, for example "abc-net1.json", so a container on several
  // networks keeps a result for each.
  return cache_dir_ / (attachment.container_id + "-" + attachment.network->name + ".json");
}

Result<std::string> CniRunner::add(const Attachment& attachment) const {
  const ordered_json list = cni_config_list(*attachment.network, ipam_dir_);
  json previous = nullptr;
  for (const auto& plugin : list["plugins"]) {
    auto result = run_plugin(plugin_dir_, "ADD", attachment,
                             plugin_config(list, plugin, attachment, previous));
    if (!result) {
      (void)remove(attachment);
      return std::unexpected(result.error());
    }
    previous = std::move(*result);
    // Kept after every step, so that taking down a half-made chain knows what to undo.
    if (auto made = make_directories(cache_dir_, 0700); !made) return std::unexpected(made.error());
    (void)common::replace_file(cache_path(attachment), previous.dump());
  }
  // Only the result of the last plugin is searched for the address.
  const std::string address = address_in_subnet(previous, attachment.network->subnet);
  if (address.empty()) {
    (void)remove(attachment);
    return fail("CNI did not return a container IPv4 address in the requested network");
  }
  return address;
}

Result<void> CniRunner::remove(const Attachment& attachment) const {
  const ordered_json list = cni_config_list(*attachment.network, ipam_dir_);
  json previous = nullptr;
  // A cache that is missing or not valid JSON leaves previous null, and DEL still runs, only
  // without prevResult.
  if (auto cached = common::read_file(cache_path(attachment))) {
    previous = json::parse(*cached, nullptr, false);
    if (previous.is_discarded()) previous = nullptr;
  }
  const auto& plugins = list["plugins"];
  std::optional<common::Error> first_failure;
  // Goes from the last plugin to the first, and every plugin runs even after an earlier one has
  // failed.
  for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
    auto removed =
        run_plugin(plugin_dir_, "DEL", attachment, plugin_config(list, *it, attachment, previous));
    if (!removed && !first_failure) first_failure = removed.error();
  }
  // On failure the cache file stays, so a later remove can still pass the result on.
  if (first_failure) return std::unexpected(*first_failure);
  std::error_code ignored;
  // With an error_code a cache file that is already gone raises nothing.
  fs::remove(cache_path(attachment), ignored);
  return {};
}

}  // namespace tarnel::agent
