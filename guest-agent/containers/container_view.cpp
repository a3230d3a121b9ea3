/*
 * Builds the two JSON shapes a container is reported in, both from a ContainerView: a compact
 * summary for method results and a Docker-style inspect object. Both read the record's options and
 * state together with the `process` block of the OCI spec. The inspect object is assembled from
 * helper builders for its State, Config, HostConfig, NetworkSettings and Mounts sections. The
 * caller must set the view's `record` and `spec` pointers, because nothing here checks them for
 * null.
 */
#include "guest-agent/containers/container_view.hpp"

#include "guest-agent/containers/timestamp.hpp"

namespace tarnel::agent {
namespace {

using nlohmann::json;

// Record timestamps are in nanoseconds, and the summary's "created" is divided by this to give
// whole seconds. For example, 1'700'000'000'500'000'000 becomes 1'700'000'000.
constexpr std::int64_t nanos_per_second = 1'000'000'000;

// Returns the spec's process.args, or an empty list when there is no process object. `value` falls
// back to the empty list only when the "args" key is absent.
std::vector<std::string> process_args(const json& spec) {
  const auto process = spec.find("process");
  if (process == spec.end() || !process->is_object()) return {};
  return process->value("args", std::vector<std::string>{});
}

// Builds Docker's port key. Container port 80 with protocol "tcp" gives "80/tcp". PortBindings and
// ExposedPorts both use this key, so their entries match.
std::string port_key(const PortMapping& port) {
  return std::to_string(port.container_port) + "/" + port.protocol;
}

// `host_ip` is "0.0.0.0" for what was asked, the loopback address for what is bound: published
// ports listen on the host's 127.0.0.1 only, and that is what `docker port` shows.
json port_bindings(const CreateOptions& options, const std::string& host_ip) {
  json bindings = json::object();
  for (const auto& port : options.ports) {
    // Each mapping becomes a one-element array, since Docker's shape allows several host bindings
    // per container port. A second mapping with the same key would overwrite the first, but
    // validation rejects duplicate container ports.
    bindings[port_key(port)] =
        json::array({{{"HostIp", host_ip}, {"HostPort", std::to_string(port.host_port)}}});
  }
  return bindings;
}

json exposed_ports(const CreateOptions& options) {
  // Merges the declared exposed ports with the published ones. Each is a key holding an empty
  // object, so a port listed both ways appears once.
  json exposed = json::object();
  for (const auto& port : options.exposed_ports.value_or(std::vector<std::string>{})) {
    exposed[port] = json::object();
  }
  for (const auto& port : options.ports) exposed[port_key(port)] = json::object();
  return exposed;
}

json optional_words(const std::optional<std::vector<std::string>>& words) {
  // An unset value stays JSON null rather than an empty array, so clients can tell "not set" from
  // "set to nothing".
  return words ? json(*words) : json(nullptr);
}

json state_object(const ContainerView& view) {
  const auto& record = *view.record;
  // Pid is reported only while the container is running or paused; otherwise it is 0 even if the
  // record still holds a pid. Dead and Restarting are always false.
  json state{{"Status", view.state},
             {"Running", view.state == "running"},
             {"Paused", view.state == "paused"},
             {"Pid", view.state == "running" || view.state == "paused" ? record.pid : 0},
             {"ExitCode", record.exit_code},
             {"StartedAt", rfc3339_nanos(record.started)},
             {"FinishedAt", rfc3339_nanos(record.finished)},
             {"Error", record.error},
             {"OOMKilled", record.oom_killed},
             {"Dead", false},
             {"Restarting", false}};
  // Health appears only when a healthcheck was configured, and its Log is always an empty array.
  if (record.options.healthcheck) {
    state["Health"] = {{"Status", record.health_status},
                       {"FailingStreak", record.health_failures},
                       {"Log", json::array()}};
  }
  return state;
}

json mounts(const ContainerView& view) {
  const auto& options = view.record->options;
  json list = json::array();
  // Binds are listed first, then volumes. A volume's Source is derived, so volumes_dir "/v" with
  // the volume name "db" gives "/v/db/_data".
  for (const auto& bind : options.binds.value_or(std::vector<BindMount>{})) {
    list.push_back({{"Type", "bind"},
                    {"Source", bind.source},
                    {"Destination", bind.target},
                    {"RW", !bind.read_only},
                    {"Propagation", "rprivate"}});
  }
  for (const auto& volume : options.volumes) {
    list.push_back({{"Type", "volume"},
                    {"Name", volume.source},
                    {"Source", (view.volumes_dir / volume.source / "_data").string()},
                    {"Destination", volume.target},
                    {"RW", !volume.read_only},
                    {"Driver", "local"}});
  }
  return list;
}

json networks(const ContainerView& view) {
  const auto& record = *view.record;
  json list = json::object();
  // container_networks yields "bridge" when no networks were asked for. The address and network id
  // fall back to "" when the container has no address there yet or the network is not in the view.
  // EndpointID reuses the container id.
  for (const auto& [name, aliases] : container_networks(record.options)) {
    const auto address = record.addresses.find(name);
    const auto network = view.networks.find(name);
    list[name] = {{"IPAddress", address == record.addresses.end() ? "" : address->second},
                  {"Aliases", aliases},
                  {"NetworkID", network == view.networks.end() ? "" : network->second.id},
                  {"EndpointID", record.id}};
  }
  return list;
}

}  // namespace

json container_summary(const ContainerView& view) {
  const auto& record = *view.record;
  json ports = json::array();
  for (const auto& port : record.options.ports) {
    ports.push_back({{"host_port", port.host_port},
                     {"container_port", port.container_port},
                     {"protocol", port.protocol}});
  }
  std::string command;
  // Joins the args with single spaces and no quoting, so ["sh", "-c", "echo hi"] shows as "sh -c
  // echo hi".
  for (const auto& word : process_args(*view.spec)) command += (command.empty() ? "" : " ") + word;
  return json{{"id", record.id},
              {"name", record.name},
              {"image", record.options.image},
              {"state", view.state},
              {"exit_code", record.exit_code},
              {"ports", ports},
              {"labels", record.options.labels.value_or(Labels{})},
              {"created", record.created / nanos_per_second},
              {"image_id", record.image_id},
              {"command", command}};
}

json container_inspect(const ContainerView& view) {
  const auto& record = *view.record;
  const auto& options = record.options;
  const json& spec = *view.spec;
  // Defaults to an empty object, so Env and WorkingDir fall back to empty when the spec has no
  // process.
  const json process = spec.value("process", json::object());
  const auto args = process_args(spec);

  json inspected{{"Id", record.id},
                 {"Name", "/" + record.name},
                 {"Created", rfc3339_nanos(record.created)},
                 {"Image", record.image_id}};
  // Path and Args are set only when there are args: Path is the first word and Args holds the
  // rest.
  if (!args.empty()) {
    inspected["Path"] = args.front();
    inspected["Args"] = std::vector<std::string>(args.begin() + 1, args.end());
  }
  inspected["State"] = state_object(view);
  inspected["Config"] = {{"Tty", options.tty},
                         {"OpenStdin", options.stdin},
                         {"StdinOnce", options.stdin_once},
                         {"Image", options.image},
                         {"Cmd", options.command},
                         {"Entrypoint", optional_words(options.entrypoint)},
                         {"Env", process.value("env", std::vector<std::string>{})},
                         {"Labels", options.labels.value_or(Labels{})},
                         {"WorkingDir", process.value("cwd", std::string())},
                         {"User", options.user.value_or("")},
                         {"ExposedPorts", exposed_ports(options)},
                         {"Hostname", spec.value("hostname", std::string())}};
  const auto network_names = container_networks(options);
  // Memory converts MiB to bytes (512 becomes 536870912), and NanoCpus converts cpus (1.5 becomes
  // 1500000000). NetworkMode is the first network in name order, and container_networks never
  // returns an empty map, so begin() is always valid.
  inspected["HostConfig"] = {
      {"AutoRemove", options.auto_remove},
      {"PortBindings", port_bindings(options, "0.0.0.0")},
      {"RestartPolicy", {{"Name", options.restart}, {"MaximumRetryCount", 0}}},
      {"Memory", static_cast<std::int64_t>(options.memory_mib * 1048576)},
      {"NanoCpus", static_cast<std::int64_t>(options.cpus * 1e9)},
      {"NetworkMode", network_names.begin()->first},
      {"CgroupnsMode", options.cgroupns.value_or("host")},
      {"SecurityOpt",
       options.seccomp ? json::array({"seccomp=" + *options.seccomp}) : json(nullptr)},
      // Clients read the log driver before they ask for logs (compose shows none without it).
      {"LogConfig", {{"Type", "json-file"}, {"Config", json::object()}}}};
  inspected["NetworkSettings"] = {{"Ports", port_bindings(options, "127.0.0.1")},
                                  {"Networks", networks(view)}};
  inspected["Mounts"] = mounts(view);
  // Reports how many restarts the record counts as attempted.
  inspected["RestartCount"] = record.restart_attempts;
  return inspected;
}

}  // namespace tarnel::agent
