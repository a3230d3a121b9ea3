/*
 * Translates the JSON body of Docker's container create request into CreateOptions for the
 * runtime, refusing whatever it cannot honour with a message naming the field. translate_create
 * runs its checks in a fixed order, so when a body has several problems, the first in that order
 * is reported. The order is: refusals, networks, unknown fields, ports, restart policy, mounts,
 * healthcheck, then the plain fields and CPU limits. Throughout, is_default and is_set treat
 * fields sent at their default (null, false, 0, empty) as absent. The mount parsers share one
 * Mounts accumulator, and restart_of and cpus_of report failure through a Result passed by
 * reference.
 */
#include "guest-agent/docker/create_translation.hpp"

#include <charconv>
#include <cmath>
#include <set>
#include <string_view>

#include "common/json_members.hpp"
#include "common/names.hpp"

namespace tarnel::agent::docker {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;

constexpr std::int64_t mebibyte = 1'048'576;
// Docker's least memory limit; a container given less does not get as far as its first exec.
constexpr std::int64_t min_memory_bytes = 6 * mebibyte;
constexpr double nanos_per_cpu = 1'000'000'000.0;
// The divisor for CpuQuota when CpuPeriod is 0 or absent.
constexpr double default_cpu_period = 100'000.0;

// What Docker clients send for a field they do not use.
bool is_default(const json& value) {
  if (value.is_null()) return true;
  if (value.is_boolean()) return !value.get<bool>();
  // Any number equal to 0 counts, so both 0 and 0.0 are unset.
  if (value.is_number()) return value == 0;
  if (value.is_string()) return value.get_ref<const std::string&>().empty();
  if (value.is_array() || value.is_object()) return value.empty();
  return false;
}

// False both for an absent member and for one present at its default.
bool is_set(const json& object, std::string_view name) {
  const json* value = common::find_member(object, name);
  return value != nullptr && !is_default(*value);
}

const json& member_or_null(const json& object, std::string_view name) {
  // A static null, so the returned reference stays valid and chained lookups through missing
  // parents also yield null.
  static const json null;
  const json* value = common::find_member(object, name);
  return value != nullptr ? *value : null;
}

Result<std::string> text_of(const json& value, std::string_view what) {
  // null counts as the empty text; numbers and lists are refused with the field named in `what`.
  if (value.is_null()) return std::string();
  if (!value.is_string()) return fail("invalid " + std::string(what));
  return value.get<std::string>();
}

// Docker's lists of words may also be one word.
Result<std::optional<std::vector<std::string>>> words_of(const json& value, std::string_view what) {
  // null gives nothing, which callers keep apart from an empty list; "sh" gives ["sh"].
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return std::vector<std::string>{value.get<std::string>()};
  if (!value.is_array()) return fail("invalid " + std::string(what));
  std::vector<std::string> words;
  for (const auto& word : value) {
    if (!word.is_string()) return fail("invalid " + std::string(what));
    words.push_back(word.get<std::string>());
  }
  return words;
}

Result<std::int64_t> whole_number(const json& value, std::string_view what) {
  // Only JSON integers pass, so 1.5 and "10" are refused; null is 0.
  if (value.is_null()) return 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return fail("invalid " + std::string(what));
}

Result<std::map<std::string, std::string>> labels_in(const json& value) {
  std::map<std::string, std::string> labels;
  if (value.is_null()) return labels;
  if (!value.is_object()) return fail("invalid Labels");
  for (const auto& [key, text] : value.items()) {
    if (!text.is_string()) return fail("invalid Labels");
    labels[key] = text.get<std::string>();
  }
  return labels;
}

// The whole text must be a decimal in [low, high], both ends included. "", "80a" and out-of-range
// values give nothing.
std::optional<std::int64_t> decimal_in(std::string_view text, std::int64_t low, std::int64_t high) {
  std::int64_t number = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size() ||
      number < low || number > high) {
    return std::nullopt;
  }
  return number;
}

// "80" or "80/tcp".
Result<std::int64_t> container_port(std::string_view key) {
  const std::size_t slash = key.find('/');
  if (slash != key.npos) {
    const std::string_view protocol = key.substr(slash + 1);
    // A known non-TCP protocol gets its own message. Any other suffix, even an empty one as in
    // "80/", is an invalid port.
    if (protocol == "udp" || protocol == "sctp") {
      return fail("only TCP port mappings are supported");
    }
    if (protocol != "tcp") return fail("invalid container port");
  }
  // substr(0, npos) takes the whole key when there is no slash.
  const auto port = decimal_in(key.substr(0, slash), 1, 65535);
  if (!port) return fail("invalid container port");
  return *port;
}

Result<std::vector<PortMapping>> ports_of(const json& bindings) {
  std::vector<PortMapping> ports;
  if (bindings.is_null()) return ports;
  if (!bindings.is_object()) return fail("invalid container port");
  for (const auto& [key, list] : bindings.items()) {
    auto port = container_port(key);
    if (!port) return std::unexpected(port.error());
    // A port listed with null bindings is only exposed and adds no mapping.
    if (list.is_null()) continue;
    if (!list.is_array())
      return fail("invalid host port; automatic port allocation is unsupported");
    for (const auto& binding : list) {
      const std::string host_ip = common::text_member(binding, "HostIp");
      // Only an empty address or these two are accepted. The mapping built below does not carry
      // the host address.
      if (!host_ip.empty() && host_ip != "0.0.0.0" && host_ip != "127.0.0.1") {
        return fail("only localhost host port bindings are supported");
      }
      const auto host_port = decimal_in(common::text_member(binding, "HostPort"), 1, 65535);
      if (!host_port) return fail("invalid host port; automatic port allocation is unsupported");
      // {"80/tcp": [{"HostPort": "8080"}]} adds host port 8080 to container port 80. An empty
      // HostPort is refused, since automatic allocation is not offered.
      ports.push_back(PortMapping{*host_port, *port, "tcp"});
    }
  }
  return ports;
}

std::string restart_of(const json& policy, Result<void>& outcome) {
  const std::string name = common::text_member(policy, "Name");
  const json& count = member_or_null(policy, "MaximumRetryCount");
  // `outcome` is written only on failure, so the caller must start it as success. The name is
  // returned in every case.
  if (!count.is_null() && !count.is_number_integer()) {
    outcome = fail("invalid restart retry limit");
    return name;
  }
  const std::int64_t retries = count.is_null() ? 0 : count.get<std::int64_t>();
  // A retry count is valid only with on-failure, so {"Name": "always", "MaximumRetryCount": 2}
  // fails.
  if (retries < 0 || (retries > 0 && name != "on-failure")) {
    outcome = fail("invalid restart retry limit");
  }
  // on-failure with 3 retries becomes "on-failure:3"; a count of zero leaves the bare name.
  if (name == "on-failure" && retries > 0) return name + ":" + std::to_string(retries);
  return name;
}

// What Binds, Mounts and Volumes collect. `targets` holds each container path mounted so far, so
// add_anonymous_volumes can skip it.
struct Mounts {
  std::vector<BindMount> binds;
  std::vector<VolumeMount> volumes;
  std::set<std::string> targets;
};

constexpr std::string_view unnamed_mount =
    "invalid mount: only named volumes with absolute targets are supported";

// "SOURCE:TARGET[:MODE]": a host directory or a named volume; "TARGET" alone: a new anonymous
// volume.
Result<void> add_bind(const std::string& entry, Mounts& mounts) {
  std::vector<std::string> parts;
  // Splits on every colon: "/h:/c:ro" gives three parts and "/c" gives one. Four or more parts are
  // refused below.
  for (std::size_t start = 0;;) {
    const std::size_t colon = entry.find(':', start);
    parts.push_back(entry.substr(start, colon == entry.npos ? colon : colon - start));
    if (colon == entry.npos) break;
    start = colon + 1;
  }
  // A lone absolute path is an anonymous volume, recorded with an empty source.
  if (parts.size() == 1 && parts[0].starts_with('/')) {
    mounts.volumes.push_back(VolumeMount{"", parts[0], false});
    mounts.targets.insert(parts[0]);
    return {};
  }
  if (parts.size() < 2 || parts.size() > 3 || !parts[1].starts_with('/')) {
    return fail(std::string(unnamed_mount));
  }
  const std::string mode = parts.size() == 3 ? parts[2] : "rw";
  if (mode != "ro" && mode != "rw") return fail("unsupported volume mount mode");
  const bool read_only = mode == "ro";
  // An absolute source is a host directory. Any other source must be a valid volume name, so a
  // relative path such as "./data" is refused.
  if (parts[0].starts_with('/')) {
    mounts.binds.push_back(BindMount{parts[0], parts[1], read_only, true});
  } else if (common::is_volume_name(parts[0])) {
    mounts.volumes.push_back(VolumeMount{parts[0], parts[1], read_only});
  } else {
    return fail(std::string(unnamed_mount));
  }
  mounts.targets.insert(parts[1]);
  return {};
}

Result<void> add_mount(const json& mount, Mounts& mounts) {
  if (!mount.is_object()) return fail(std::string(unnamed_mount));
  const std::string type = common::text_member(mount, "Type");
  const std::string source = common::text_member(mount, "Source");
  const std::string target = common::text_member(mount, "Target");
  // Only volume mounts, with the type given or left empty, are taken; "bind" and "tmpfs" are
  // refused.
  if (type != "volume" && type != "") return fail(std::string(unnamed_mount));
  if (!target.starts_with('/')) return fail(std::string(unnamed_mount));
  // Without a source, a new anonymous volume.
  if (!source.empty() && !common::is_volume_name(source)) return fail(std::string(unnamed_mount));
  // BindOptions gets its own message, checked before the general rule that every other unlisted
  // key must be at its default.
  if (is_set(mount, "BindOptions")) return fail("unsupported bind mount option");
  for (const auto& [key, value] : mount.items()) {
    if (key == "Type" || key == "Source" || key == "Target" || key == "ReadOnly" ||
        key == "BindOptions") {
      continue;
    }
    if (!is_default(value)) return fail("unsupported mount options");
  }
  const json& read_only = member_or_null(mount, "ReadOnly");
  // ReadOnly counts only when it is a boolean true.
  mounts.volumes.push_back(
      VolumeMount{source, target, read_only.is_boolean() && read_only.get<bool>()});
  mounts.targets.insert(target);
  return {};
}

// Binds are read before Mounts. This sets the order of the volume list and decides which malformed
// entry is reported first.
Result<Mounts> mounts_of(const json& host) {
  Mounts mounts;
  const json& binds = member_or_null(host, "Binds");
  if (!binds.is_null()) {
    if (!binds.is_array()) return fail(std::string(unnamed_mount));
    for (const auto& entry : binds) {
      if (!entry.is_string()) return fail(std::string(unnamed_mount));
      if (auto added = add_bind(entry.get<std::string>(), mounts); !added) {
        return std::unexpected(added.error());
      }
    }
  }
  const json& list = member_or_null(host, "Mounts");
  if (!list.is_null()) {
    if (!list.is_array()) return fail(std::string(unnamed_mount));
    for (const auto& mount : list) {
      if (auto added = add_mount(mount, mounts); !added) return std::unexpected(added.error());
    }
  }
  return mounts;
}

std::string double_quoted(std::string_view text) {
  // The text as a quoted JSON string for messages; invalid UTF-8 is replaced instead of throwing.
  return json(text).dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<std::optional<std::map<std::string, std::vector<std::string>>>> networks_of(
    const json& body, const json& host) {
  std::map<std::string, std::vector<std::string>> networks;
  const json& endpoints =
      member_or_null(member_or_null(body, "NetworkingConfig"), "EndpointsConfig");
  if (endpoints.is_object()) {
    for (const auto& [network, endpoint] : endpoints.items()) {
      std::vector<std::string> aliases;
      if (endpoint.is_object()) {
        for (const auto& [key, value] : endpoint.items()) {
          if (key == "Aliases") {
            auto words = words_of(value, "network alias");
            if (!words) return std::unexpected(words.error());
            aliases = words->value_or(std::vector<std::string>{});
          } else if (key != "NetworkID" && key != "EndpointID" && key != "Links" &&
                     !is_default(value)) {
            return fail("unsupported network endpoint option " + key);
          }
        }
      }
      // Docker's "default" network is the runtime's "bridge". An endpoint that is not an object
      // joins with no aliases.
      networks[network == "default" ? "bridge" : network] = std::move(aliases);
    }
  }
  const std::string mode = common::text_member(host, "NetworkMode");
  // These modes are refused even when EndpointsConfig names networks, but an endpoint error found
  // above is reported first.
  if (mode == "host" || mode == "none" || mode.starts_with("container:")) {
    return fail("unsupported network mode " + double_quoted(mode));
  }
  // Endpoints take precedence over NetworkMode. A custom mode alone, such as "mynet", joins that
  // one network with no aliases; default, bridge or an empty mode give nothing.
  if (!networks.empty()) return networks;
  if (!mode.empty() && mode != "default" && mode != "bridge") return decltype(networks){{mode, {}}};
  return std::nullopt;
}

Result<std::optional<Healthcheck>> healthcheck_of(const json& value) {
  // null, false or an empty object means no healthcheck.
  if (is_default(value)) return std::nullopt;
  if (!value.is_object()) return fail("invalid healthcheck");
  if (is_set(value, "StartInterval")) return fail("unsupported healthcheck start interval");
  Healthcheck check;
  auto test = words_of(member_or_null(value, "Test"), "healthcheck");
  if (!test) return std::unexpected(test.error());
  check.test = test->value_or(std::vector<std::string>{});
  // Each pair points at a field of `check`, so one loop reads all four numbers; an absent one
  // becomes 0.
  for (auto [name, field] :
       {std::pair{"Interval", &check.interval}, std::pair{"Timeout", &check.timeout},
        std::pair{"StartPeriod", &check.start_period}, std::pair{"Retries", &check.retries}}) {
    auto number = whole_number(member_or_null(value, name), "healthcheck");
    if (!number) return std::unexpected(number.error());
    *field = *number;
  }
  return check;
}

// The refusals of the table, in its order, for what is not translated below.
Result<void> check_refusals(const json& body, const json& host) {
  if (is_set(body, "NetworkDisabled")) return fail("unsupported disabled network");
  if (is_set(body, "Domainname") || is_set(body, "StopSignal")) {
    return fail("unsupported domain name or custom stop signal");
  }
  // Unlike the checks around it, this tests presence instead of is_set, so even a StopTimeout of 0
  // is refused.
  if (common::find_member(body, "StopTimeout") != nullptr &&
      !member_or_null(body, "StopTimeout").is_null()) {
    return fail("unsupported custom stop timeout");
  }
  if (is_set(host, "Init")) return fail("unsupported init process");
  if (is_set(host, "ShmSize")) return fail("unsupported custom shared memory size");
  const json& log = member_or_null(host, "LogConfig");
  const std::string driver = common::text_member(log, "Type");
  // An absent driver and these two are accepted. Options are refused for any driver.
  if (!driver.empty() && driver != "json-file" && driver != "local") {
    return fail("unsupported logging driver");
  }
  if (is_set(log, "Config")) return fail("unsupported logging options");
  return {};
}

// `-v /path`: a new anonymous volume, unless the target is also mounted (Docker clients declare
// the targets of their mounts here too).
Result<void> add_anonymous_volumes(const json& body, Mounts& mounts) {
  const json& volumes = member_or_null(body, "Volumes");
  if (is_default(volumes)) return {};
  if (!volumes.is_object()) return fail("invalid Volumes");
  for (const auto& [target, ignored] : volumes.items()) {
    // insert reports whether the target was new. With Binds ["data:/data"] and Volumes {"/data":
    // {}}, only the named volume is mounted.
    if (mounts.targets.insert(target).second)
      mounts.volumes.push_back(VolumeMount{"", target, false});
  }
  return {};
}

// Body fields listed here pass check_unknown whatever their value; any other field must be at its
// default.
const std::set<std::string_view> config_fields{"Hostname",
                                               "Domainname",
                                               "User",
                                               "AttachStdin",
                                               "AttachStdout",
                                               "AttachStderr",
                                               "ExposedPorts",
                                               "Tty",
                                               "OpenStdin",
                                               "StdinOnce",
                                               "Env",
                                               "Cmd",
                                               "Healthcheck",
                                               "Image",
                                               "Volumes",
                                               "WorkingDir",
                                               "Entrypoint",
                                               "NetworkDisabled",
                                               "Labels",
                                               "StopSignal",
                                               "StopTimeout",
                                               "HostConfig",
                                               "NetworkingConfig"};

const std::set<std::string_view> host_fields{
    "Binds",     "NetworkMode", "PortBindings", "RestartPolicy", "AutoRemove", "Memory",
    "NanoCpus",  "CpuQuota",    "CpuPeriod",    "Mounts",        "Init",       "ShmSize",
    "LogConfig", "ConsoleSize", "CgroupnsMode", "SecurityOpt",   "Links"};

// Values Docker clients send for fields they leave alone that are not zero or empty.
bool is_client_default(std::string_view field, const json& value) {
  // -1 passes check_unknown for these two fields only; 0 already passes as a default.
  if (field == "MemorySwappiness" || field == "PidsLimit") return value == -1;
  return false;
}

Result<void> check_unknown(const json& body, const json& host) {
  for (const auto& [key, value] : body.items()) {
    if (!config_fields.contains(key) && !is_default(value) && !is_client_default(key, value)) {
      return fail("unsupported container option " + key);
    }
  }
  for (const auto& [key, value] : host.items()) {
    if (!host_fields.contains(key) && !is_default(value) && !is_client_default(key, value)) {
      return fail("unsupported HostConfig." + key);
    }
  }
  return {};
}

double cpus_of(const json& host, Result<void>& outcome) {
  auto nano = whole_number(member_or_null(host, "NanoCpus"), "NanoCpus");
  auto quota = whole_number(member_or_null(host, "CpuQuota"), "CpuQuota");
  auto period = whole_number(member_or_null(host, "CpuPeriod"), "CpuPeriod");
  // Docker takes -1 as "no quota"; other negative figures are mistakes, never "no limit".
  if (!nano || !quota || !period || *nano < 0 || *quota < -1 || *period < 0) {
    outcome = fail("invalid resource limit");
    return 0;
  }
  // NanoCpus wins when set: 1500000000 gives 1.5 CPUs.
  if (*nano > 0) return static_cast<double>(*nano) / nanos_per_cpu;
  if (*quota > 0) {
    // Otherwise the limit is quota over period. CpuQuota 50000 with no period gives 50000 / 100000
    // = 0.5. A quota of -1 or 0 returns 0.
    const double each = *period == 0 ? default_cpu_period : static_cast<double>(*period);
    return static_cast<double>(*quota) / each;
  }
  return 0;
}

// Bytes, as Docker counts them: 0 for no limit, else at least the least a container starts in.
Result<std::uint64_t> memory_mib_of(const json& host) {
  auto memory = whole_number(member_or_null(host, "Memory"), "Memory");
  if (!memory) return std::unexpected(memory.error());
  if (*memory == 0) return 0;
  if (*memory < min_memory_bytes) return fail("invalid Memory: the least memory limit is 6 MiB");
  // Rounds up to whole MiB: 6 MiB plus one byte gives 7.
  return static_cast<std::uint64_t>((*memory + mebibyte - 1) / mebibyte);
}

// "" leaves the guest's default (the container sees the guest's cgroups).
Result<std::optional<std::string>> cgroupns_of(const json& host) {
  auto mode = text_of(member_or_null(host, "CgroupnsMode"), "CgroupnsMode");
  if (!mode) return std::unexpected(mode.error());
  // Empty or null leaves the mode unset.
  if (mode->empty()) return std::nullopt;
  if (*mode != "host" && *mode != "private")
    return fail("invalid CgroupnsMode " + double_quoted(*mode));
  return *mode;
}

// The security options Docker clients send: seccomp=unconfined is the one way out of the
// default filter, and no-new-privileges is how every container runs already.
Result<std::optional<std::string>> seccomp_of(const json& host) {
  auto options = words_of(member_or_null(host, "SecurityOpt"), "SecurityOpt");
  if (!options) return std::unexpected(options.error());
  std::optional<std::string> seccomp;
  for (const auto& option : options->value_or(std::vector<std::string>{})) {
    // Both spellings set seccomp. The no-new-privileges forms are accepted and dropped, and
    // anything else is refused.
    if (option == "seccomp=unconfined" || option == "seccomp:unconfined") {
      seccomp = "unconfined";
    } else if (option != "no-new-privileges" && option != "no-new-privileges=true" &&
               option != "no-new-privileges:true") {
      return fail("unsupported security option " + double_quoted(option));
    }
  }
  return seccomp;
}

// Docker's links, "NAME[:ALIAS]" (either may carry Docker's slashes, "/web:/app/db"), from the
// host configuration or, as the CLI sends them for a named network, from its endpoint: the
// alias the linking container knows the other by, the name itself without one.
Result<std::optional<std::map<std::string, std::string>>> links_of(const json& body,
                                                                   const json& host) {
  // HostConfig.Links is read first, so an endpoint link with the same alias replaces it.
  std::vector<const json*> lists{&member_or_null(host, "Links")};
  const json& endpoints =
      member_or_null(member_or_null(body, "NetworkingConfig"), "EndpointsConfig");
  if (endpoints.is_object()) {
    for (const auto& [network, endpoint] : endpoints.items()) {
      lists.push_back(&member_or_null(endpoint, "Links"));
    }
  }
  std::map<std::string, std::string> named;
  for (const json* list : lists) {
    auto links = words_of(*list, "Links");
    if (!links) return std::unexpected(links.error());
    for (const auto& link : links->value_or(std::vector<std::string>{})) {
      const auto colon = link.find(':');
      std::string target = link.substr(0, colon);
      std::string alias = colon == std::string::npos ? target : link.substr(colon + 1);
      // Only one leading slash is dropped from the name, while the alias keeps just what follows
      // its last slash. "/web:/app/db" maps db to web, and "db" alone maps db to db.
      if (target.starts_with('/')) target.erase(0, 1);
      if (const auto slash = alias.rfind('/'); slash != std::string::npos) {
        alias.erase(0, slash + 1);
      }
      // A link such as ":x" or "web:/" leaves one side empty and is refused.
      if (target.empty() || alias.empty()) return fail("invalid link " + double_quoted(link));
      named[alias] = target;
    }
  }
  // No links at all gives nothing, not an empty map.
  if (named.empty()) return std::nullopt;
  return named;
}

}  // namespace

Result<CreateOptions> translate_create(const json& body, const std::string& name) {
  if (!body.is_object()) return fail("invalid JSON object");
  const json& host_value = member_or_null(body, "HostConfig");
  // A HostConfig that is missing or not an object is read as empty instead of refused.
  const json host = host_value.is_object() ? host_value : json::object();

  if (auto refused = check_refusals(body, host); !refused) return std::unexpected(refused.error());
  auto networks = networks_of(body, host);
  if (!networks) return std::unexpected(networks.error());
  if (auto unknown = check_unknown(body, host); !unknown) return std::unexpected(unknown.error());
  auto ports = ports_of(member_or_null(host, "PortBindings"));
  if (!ports) return std::unexpected(ports.error());
  // Default-constructed as success; restart_of and later cpus_of write to it only when they fail.
  Result<void> outcome;
  CreateOptions options;
  options.restart = restart_of(member_or_null(host, "RestartPolicy"), outcome);
  if (!outcome) return std::unexpected(outcome.error());
  auto mounts = mounts_of(host);
  if (!mounts) return std::unexpected(mounts.error());
  if (auto volumes = add_anonymous_volumes(body, *mounts); !volumes) {
    return std::unexpected(volumes.error());
  }
  auto healthcheck = healthcheck_of(member_or_null(body, "Healthcheck"));
  if (!healthcheck) return std::unexpected(healthcheck.error());

  // All of these are parsed before any error is checked. The errors are then reported in the order
  // below, so the first failing field in that list wins.
  auto image = text_of(member_or_null(body, "Image"), "image reference");
  auto command = words_of(member_or_null(body, "Cmd"), "Cmd");
  auto entrypoint = words_of(member_or_null(body, "Entrypoint"), "Entrypoint");
  auto env = words_of(member_or_null(body, "Env"), "Env");
  auto workdir = text_of(member_or_null(body, "WorkingDir"), "WorkingDir");
  auto user = text_of(member_or_null(body, "User"), "User");
  auto hostname = text_of(member_or_null(body, "Hostname"), "hostname");
  auto labels = labels_in(member_or_null(body, "Labels"));
  auto memory = memory_mib_of(host);
  auto cgroupns = cgroupns_of(host);
  auto seccomp = seccomp_of(host);
  auto links = links_of(body, host);
  if (!image) return std::unexpected(image.error());
  if (!command) return std::unexpected(command.error());
  if (!entrypoint) return std::unexpected(entrypoint.error());
  if (!env) return std::unexpected(env.error());
  if (!workdir) return std::unexpected(workdir.error());
  if (!user) return std::unexpected(user.error());
  if (!hostname) return std::unexpected(hostname.error());
  if (!labels) return std::unexpected(labels.error());
  if (!memory) return std::unexpected(memory.error());
  if (!cgroupns) return std::unexpected(cgroupns.error());
  if (!seccomp) return std::unexpected(seccomp.error());
  if (!links) return std::unexpected(links.error());

  options.image = *image;
  if (!name.empty()) options.name = name;
  // No Cmd becomes an empty command, while the entrypoint keeps the difference between absent and
  // empty.
  options.command = command->value_or(std::vector<std::string>{});
  // An entrypoint of one empty word (`--entrypoint ''`) clears the image's.
  if (*entrypoint == std::vector<std::string>{""}) entrypoint->emplace();
  options.entrypoint = *entrypoint;
  options.env = env->value_or(std::vector<std::string>{});
  if (!workdir->empty()) options.workdir = *workdir;
  if (!user->empty()) options.user = *user;
  if (!hostname->empty()) options.hostname = *hostname;
  if (!labels->empty()) options.labels = *labels;
  const json& exposed = member_or_null(body, "ExposedPorts");
  if (exposed.is_object() && !exposed.empty()) {
    std::vector<std::string> keys;
    for (const auto& [key, ignored] : exposed.items()) {
      // A port without a protocol is listed as TCP, so "80" becomes "80/tcp".
      keys.push_back(key.find('/') == key.npos ? key + "/tcp" : key);
    }
    options.exposed_ports = std::move(keys);
  }
  // These are true only for a value other than null, false, 0 or empty.
  options.tty = is_set(body, "Tty");
  options.stdin = is_set(body, "OpenStdin");
  options.stdin_once = is_set(body, "StdinOnce");
  options.auto_remove = is_set(host, "AutoRemove");
  options.memory_mib = *memory;
  options.cgroupns = *cgroupns;
  options.seccomp = *seccomp;
  options.links = std::move(*links);
  // cpus_of runs after everything else has been parsed, so its errors come last.
  options.cpus = cpus_of(host, outcome);
  if (!outcome) return std::unexpected(outcome.error());
  options.ports = std::move(*ports);
  // binds is left untouched when empty, while volumes is always assigned, possibly empty.
  if (!mounts->binds.empty()) options.binds = std::move(mounts->binds);
  options.volumes = std::move(mounts->volumes);
  options.networks = std::move(*networks);
  options.healthcheck = std::move(*healthcheck);
  const json& console = member_or_null(host, "ConsoleSize");
  // ConsoleSize, as [height, width], is kept only with a TTY and two unsigned integers; otherwise
  // it is ignored, not refused.
  if (options.tty && console.is_array() && console.size() == 2 && console[0].is_number_unsigned() &&
      console[1].is_number_unsigned()) {
    options.height = console[0].get<std::uint32_t>();
    options.width = console[1].get<std::uint32_t>();
  }
  return options;
}

}  // namespace tarnel::agent::docker
