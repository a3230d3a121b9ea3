/*
 * Decodes, re-encodes and validates the options of container creation and exec. The strict reader
 * maps JSON fields onto CreateOptions and, through the read overloads, onto its nested records.
 * encode_create_options writes the same keys back, with null for each unset optional.
 * validate_create_options checks the decoded values in a fixed order and returns the first
 * failure. restart_policy and container_networks supply the defaults ("no", and a lone "bridge"
 * network) that other code reads.
 */
#include "guest-agent/containers/create_options.hpp"

#include <cmath>
#include <regex>
#include <set>

#include "common/names.hpp"
#include "guest-agent/containers/clean_path.hpp"
#include "guest-agent/rpc/strict_decode.hpp"

namespace tarnel::agent {

using common::fail;
using common::Result;
using nlohmann::json;
using strict::decode_object;
using strict::field;

// Nested records, found by the strict reader through their namespace.
Result<void> read(const json& value, std::string_view, PortMapping& out) {
  // Each overload lists every key its record accepts, and the string_view argument is ignored.
  return decode_object(
      value, {field("host_port", out.host_port), field("container_port", out.container_port),
              field("protocol", out.protocol)});
}

Result<void> read(const json& value, std::string_view, BindMount& out) {
  return decode_object(
      value, {field("source", out.source), field("target", out.target),
              field("read_only", out.read_only), field("create_host_path", out.create_host_path)});
}

Result<void> read(const json& value, std::string_view, VolumeMount& out) {
  return decode_object(value, {field("source", out.source), field("target", out.target),
                               field("read_only", out.read_only)});
}

Result<void> read(const json& value, std::string_view, Healthcheck& out) {
  return decode_object(
      value,
      {field("test", out.test), field("interval", out.interval), field("timeout", out.timeout),
       field("start_period", out.start_period), field("retries", out.retries)});
}

namespace {

// One argument, env entry, working directory or user may take up to 4096 bytes, and an image
// reference up to 1024 characters.
constexpr std::size_t max_word_bytes = 4096;
constexpr std::size_t max_image_chars = 1024;

constexpr std::string_view relative_workdir =
    "invalid working directory: it must be an absolute path";

// A relative one would be taken from wherever the runtime happens to start the process.
bool is_absolute_workdir(const std::string& workdir) { return workdir.starts_with('/'); }

bool matches(const std::string& text, const std::regex& pattern) {
  // regex_match must match the whole text, so a partial match fails.
  return std::regex_match(text, pattern);
}

// The container's root is its image, never a mount.
bool is_mount_target(const std::string& target) {
  return is_clean_absolute_path(target) && target != "/";
}

bool is_host_name(const std::string& name) {
  // A name starts with a letter or digit, followed by up to 127 of letters, digits, "_", "." or
  // "-", for 1 to 128 characters. For example, "web-1" passes and "-web" fails.
  static const std::regex pattern("^[a-zA-Z0-9][a-zA-Z0-9_.-]{0,127}$");
  return matches(name, pattern);
}

bool valid_image(const std::string& image) {
  // Rejects an empty reference, one over 1024 characters, anything containing "://", and any
  // whitespace.
  if (image.empty() || image.size() > max_image_chars) return false;
  if (image.find("://") != std::string::npos) return false;
  return std::none_of(image.begin(), image.end(),
                      [](unsigned char c) { return std::isspace(c) != 0; });
}

bool valid_word(const std::string& word) {
  // Rejects NUL bytes, since process arguments and environment entries are NUL-terminated strings.
  return word.size() <= max_word_bytes && word.find('\0') == std::string::npos;
}

bool valid_words(const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(), valid_word);
}

bool valid_env_entry(const std::string& entry) {
  // The name starts with a letter or underscore, and the value may be anything, newlines included.
  // For example, "A=" passes, while "1A=x" and "A" fail.
  static const std::regex pattern("^[A-Za-z_][A-Za-z0-9_]*=[\\s\\S]*$");
  return matches(entry, pattern);
}

bool valid_healthcheck(const Healthcheck& check) {
  if (check.interval < 0 || check.timeout < 0 || check.start_period < 0 || check.retries < 0) {
    return false;
  }
  if (!valid_words(check.test)) return false;
  // An empty test or "NONE" is accepted. Otherwise the test must be "CMD" or "CMD-SHELL" with at
  // least one more word, so {"CMD"} alone fails.
  if (check.test.empty() || check.test.front() == "NONE") return true;
  const std::string& kind = check.test.front();
  return (kind == "CMD" || kind == "CMD-SHELL") && check.test.size() >= 2;
}

// A probe every nanosecond would keep the agent busy starting probes; Docker takes 0 (the
// default) or at least a millisecond.
bool durations_too_short(const Healthcheck& check) {
  constexpr std::int64_t millisecond = 1'000'000;
  // Zero is allowed, and 1 to 999999 nanoseconds is rejected, so an interval of 500000 fails.
  // Retries are not checked here.
  for (const std::int64_t duration : {check.interval, check.timeout, check.start_period}) {
    if (duration > 0 && duration < millisecond) return true;
  }
  return false;
}

// "PORT/PROTOCOL" with a port that exists; the form is checked first.
bool in_port_range(const std::string& exposed) {
  // Safe to parse because the pattern already allows only 1 to 5 digits, which fits an int.
  // "0/tcp" and "70000/udp" are rejected here.
  const int number = std::stoi(exposed.substr(0, exposed.find('/')));
  return number >= 1 && number <= 65535;
}

bool valid_ports(const std::vector<PortMapping>& ports) {
  // Only TCP is accepted, and each container port and each host port may be used once. For
  // example, 8080→80 together with 8081→80 fails on the repeated container port 80.
  std::set<std::int64_t> container_ports;
  std::set<std::int64_t> host_ports;
  for (const auto& port : ports) {
    if (port.protocol != "tcp") return false;
    if (port.container_port < 1 || port.container_port > 65535) return false;
    if (port.host_port < 1 || port.host_port > 65535) return false;
    if (!container_ports.insert(port.container_port).second) return false;
    if (!host_ports.insert(port.host_port).second) return false;
  }
  return true;
}

Result<void> validate_words_and_env(const std::vector<std::string>& command,
                                    const std::vector<std::string>& entrypoint,
                                    const std::vector<std::string>& env) {
  // The counts of command words and env entries are limited; the entrypoint's count is not.
  if (command.size() > max_process_words || env.size() > max_process_words)
    return fail("too many arguments");
  if (!valid_words(entrypoint) || !valid_words(command) || !valid_words(env)) {
    return fail("invalid argument");
  }
  if (!std::all_of(env.begin(), env.end(), valid_env_entry)) {
    return fail("environment must be NAME=value");
  }
  return {};
}

}  // namespace

Result<CreateOptions> decode_create_options(const json& params) {
  CreateOptions o;
  auto decoded = decode_object(params, {field("width", o.width),
                                        field("height", o.height),
                                        field("stdin_once", o.stdin_once),
                                        field("tty", o.tty),
                                        field("stdin", o.stdin),
                                        field("auto_remove", o.auto_remove),
                                        field("hostname", o.hostname),
                                        field("exposed_ports", o.exposed_ports),
                                        field("image", o.image),
                                        field("name", o.name),
                                        field("command", o.command),
                                        field("env", o.env),
                                        field("ports", o.ports),
                                        field("binds", o.binds),
                                        field("volumes", o.volumes),
                                        field("restart", o.restart),
                                        field("cpus", o.cpus),
                                        field("memory_mib", o.memory_mib),
                                        field("labels", o.labels),
                                        field("entrypoint", o.entrypoint),
                                        field("workdir", o.workdir),
                                        field("user", o.user),
                                        field("networks", o.networks),
                                        field("healthcheck", o.healthcheck),
                                        field("cgroupns", o.cgroupns),
                                        field("seccomp", o.seccomp),
                                        field("links", o.links)});
  // A decode failure passes the strict reader's error through unchanged.
  if (!decoded) return std::unexpected(decoded.error());
  return o;
}

json encode_create_options(const CreateOptions& o) {
  auto optional = [](const auto& value) { return value ? json(*value) : json(nullptr); };
  json ports = json::array();
  for (const auto& p : o.ports) {
    ports.push_back({{"host_port", p.host_port},
                     {"container_port", p.container_port},
                     {"protocol", p.protocol}});
  }
  // Binds stay null when unset, unlike ports and volumes, which are always arrays, so decoding
  // gives back an absent optional.
  json binds = nullptr;
  if (o.binds) {
    binds = json::array();
    for (const auto& b : *o.binds) {
      binds.push_back({{"source", b.source},
                       {"target", b.target},
                       {"read_only", b.read_only},
                       {"create_host_path", b.create_host_path}});
    }
  }
  json volumes = json::array();
  for (const auto& v : o.volumes) {
    volumes.push_back({{"source", v.source}, {"target", v.target}, {"read_only", v.read_only}});
  }
  json healthcheck = nullptr;
  if (o.healthcheck) {
    const auto& h = *o.healthcheck;
    healthcheck = {{"test", h.test},
                   {"interval", h.interval},
                   {"timeout", h.timeout},
                   {"start_period", h.start_period},
                   {"retries", h.retries}};
  }
  return json{{"width", o.width},
              {"height", o.height},
              {"stdin_once", o.stdin_once},
              {"tty", o.tty},
              {"stdin", o.stdin},
              {"auto_remove", o.auto_remove},
              {"hostname", optional(o.hostname)},
              {"exposed_ports", optional(o.exposed_ports)},
              {"image", o.image},
              {"name", optional(o.name)},
              {"command", o.command},
              {"env", o.env},
              {"ports", ports},
              {"binds", binds},
              {"volumes", volumes},
              {"restart", o.restart},
              {"cpus", o.cpus},
              {"memory_mib", o.memory_mib},
              {"labels", optional(o.labels)},
              {"entrypoint", optional(o.entrypoint)},
              {"workdir", optional(o.workdir)},
              {"user", optional(o.user)},
              {"networks", optional(o.networks)},
              {"healthcheck", healthcheck},
              {"cgroupns", optional(o.cgroupns)},
              {"seccomp", optional(o.seccomp)},
              {"links", optional(o.links)}};
}

std::string restart_policy(const CreateOptions& options) {
  // An empty policy means "no", so validation and restarts see "no" rather than "".
  return options.restart.empty() ? "no" : options.restart;
}

std::map<std::string, std::vector<std::string>> container_networks(const CreateOptions& options) {
  // An empty network map is treated like an absent one, which gives a lone "bridge" network with
  // no aliases.
  if (options.networks && !options.networks->empty()) return *options.networks;
  return {{"bridge", {}}};
}

Result<void> validate_create_options(const CreateOptions& o) {
  // Width and height are each at most 65535, and must be both zero or both nonzero, so 80×0 is
  // rejected.
  if (o.width > 65535 || o.height > 65535 || ((o.width == 0) != (o.height == 0))) {
    return fail("invalid console size");
  }
  if (!valid_image(o.image)) return fail("invalid image reference");
  if (o.hostname && !is_host_name(*o.hostname)) return fail("invalid hostname");
  if (o.exposed_ports) {
    // For example "8080/udp". Exposed ports may be udp, while published ports must be tcp.
    static const std::regex exposed("^[0-9]{1,5}/(tcp|udp)$");
    for (const auto& port : *o.exposed_ports) {
      if (!matches(port, exposed)) return fail("invalid exposed port");
      if (!in_port_range(port)) {
        return fail("invalid exposed port " + port + ": ports run from 1 to 65535");
      }
    }
  }
  if (o.name && !common::is_object_name(*o.name)) return fail("invalid container name");
  const std::string restart = restart_policy(o);
  // Runs after the empty policy has become "no", so only an explicit non-"no" policy clashes with
  // auto_remove.
  if (o.auto_remove && restart != "no") return fail("auto_remove and restart cannot be combined");
  // For example, "on-failure:5" passes, while "on-failure:0" and "on-failure:1234567" fail: the
  // count runs from 1 to 999999.
  static const std::regex policy("^(no|always|unless-stopped|on-failure(:[1-9][0-9]{0,5})?)$");
  if (!matches(restart, policy)) return fail("invalid restart policy");
  // cpus must be finite and between 0 and 1024, and memory_mib at most 1048576.
  if (!std::isfinite(o.cpus) || o.cpus < 0 || o.cpus > 1024 || o.memory_mib > 1048576) {
    return fail("invalid resource limit");
  }
  // An absent entrypoint is checked as an empty one.
  if (auto words = validate_words_and_env(o.command,
                                          o.entrypoint.value_or(std::vector<std::string>{}), o.env);
      !words) {
    return words;
  }
  if (o.workdir && !is_absolute_workdir(*o.workdir)) return fail(std::string(relative_workdir));
  if (o.cgroupns && *o.cgroupns != "host" && *o.cgroupns != "private") {
    return fail("invalid cgroup namespace mode; use host or private");
  }
  if (o.seccomp && *o.seccomp != "unconfined") {
    return fail("unsupported seccomp profile; only seccomp=unconfined may replace the default");
  }

  // Volume and bind targets share one set, so no path can take both kinds of mount. An anonymous
  // volume has an empty source; a named one must pass is_volume_name.
  std::set<std::string> targets;
  for (const auto& volume : o.volumes) {
    const bool anonymous = volume.source.empty();
    if ((!anonymous && !common::is_volume_name(volume.source)) || !is_mount_target(volume.target) ||
        !targets.insert(volume.target).second) {
      return fail("only named volumes at distinct absolute container paths are allowed");
    }
  }
  for (const auto& bind : o.binds.value_or(std::vector<BindMount>{})) {
    if (!is_clean_absolute_path(bind.source) || !is_mount_target(bind.target) ||
        !targets.insert(bind.target).second) {
      return fail("binds require absolute host sources and distinct absolute container targets");
    }
  }
  // Absent networks iterate an empty map, so the default "bridge" is never checked here.
  for (const auto& [network, aliases] : o.networks.value_or(decltype(o.networks)::value_type{})) {
    if (!common::is_object_name(network)) return fail("invalid network name");
    for (const auto& alias : aliases) {
      if (!is_host_name(alias)) return fail("invalid network alias");
    }
  }
  // Durations are checked before the test's shape, so a too-short duration gets its own message.
  if (o.healthcheck && durations_too_short(*o.healthcheck)) {
    return fail("invalid healthcheck: interval, timeout and start period are 0 or at least 1ms");
  }
  if (o.healthcheck && !valid_healthcheck(*o.healthcheck)) return fail("invalid healthcheck");
  if (!valid_ports(o.ports)) return fail("invalid or duplicate TCP port");
  return {};
}

Result<void> validate_exec(const std::vector<std::string>& command,
                           const std::vector<std::string>& env, const std::string& workdir,
                           const std::string& user) {
  // An empty workdir is allowed, and the user is checked only for length and NUL bytes.
  if (auto words = validate_words_and_env(command, {}, env); !words) return words;
  if (!valid_word(workdir) || !valid_word(user)) return fail("invalid argument");
  if (!workdir.empty() && !is_absolute_workdir(workdir)) return fail(std::string(relative_workdir));
  return {};
}

}  // namespace tarnel::agent
