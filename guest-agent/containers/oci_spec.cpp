/*
 * Builds the OCI runtime spec of a new container from its creation options and the "config"
 * section of its image, and derives the process of an extra command from a stored spec. At each
 * step a creation option takes precedence over the image's value, for the command, environment,
 * working directory and hostname. merge_env applies overrides by variable name for both builders.
 */
#include "guest-agent/containers/oci_spec.hpp"

#include <algorithm>
#include <cmath>

#include "common/decimal.hpp"
#include "guest-agent/containers/seccomp_profile.hpp"

namespace tarnel::agent {
namespace {

using common::fail;
using common::Result;
using nlohmann::json;

// The container asks for this many open files, cut down to the agent's own hard limit.
constexpr std::uint64_t wanted_open_files = 1048576;
// The CFS period in microseconds, against which the CPU quota is scaled.
constexpr std::int64_t cpu_period = 100000;

// A missing or non-array member gives an empty list; non-string elements are skipped.
std::vector<std::string> strings_of(const json& config, const char* name) {
  std::vector<std::string> words;
  const auto found = config.find(name);
  if (found == config.end() || !found->is_array()) return words;
  for (const auto& word : *found) {
    if (word.is_string()) words.push_back(word.get<std::string>());
  }
  return words;
}

std::string text_of(const json& config, const char* name) {
  const auto found = config.find(name);
  return found != config.end() && found->is_string() ? found->get<std::string>() : std::string();
}

json capabilities() {
  const json list = {"CAP_CHOWN",   "CAP_DAC_OVERRIDE", "CAP_FSETID",           "CAP_FOWNER",
                     "CAP_MKNOD",   "CAP_NET_RAW",      "CAP_SETGID",           "CAP_SETUID",
                     "CAP_SETFCAP", "CAP_SETPCAP",      "CAP_NET_BIND_SERVICE", "CAP_SYS_CHROOT",
                     "CAP_KILL",    "CAP_AUDIT_WRITE"};
  return {{"bounding", list}, {"effective", list}, {"permitted", list}};
}

json mount(const char* destination, const char* type, const char* source, json options) {
  return {{"destination", destination},
          {"type", type},
          {"source", source},
          {"options", std::move(options)}};
}

// rbind takes submounts along, and rprivate keeps mount events from propagating either way.
json bind_mount(const std::string& source, const std::string& destination, bool read_only) {
  return {{"destination", destination},
          {"type", "bind"},
          {"source", source},
          {"options", {"rbind", "rprivate", read_only ? "ro" : "rw"}}};
}

json base_mounts() {
  return json::array({
      mount("/proc", "proc", "proc", {"nosuid", "noexec", "nodev"}),
      mount("/dev", "tmpfs", "tmpfs", {"nosuid", "strictatime", "mode=755", "size=65536k"}),
      mount("/dev/pts", "devpts", "devpts",
            {"nosuid", "noexec", "newinstance", "ptmxmode=0666", "mode=0620", "gid=5"}),
      mount("/dev/shm", "tmpfs", "shm", {"nosuid", "noexec", "nodev", "mode=1777", "size=65536k"}),
      mount("/dev/mqueue", "mqueue", "mqueue", {"nosuid", "noexec", "nodev"}),
      mount("/sys", "sysfs", "sysfs", {"nosuid", "noexec", "nodev", "ro"}),
      mount("/sys/fs/cgroup", "cgroup", "cgroup", {"nosuid", "noexec", "nodev", "relatime", "ro"}),
  });
}

}  // namespace

json user_spec(const ProcessUser& user) {
  json spec{{"uid", user.uid}, {"gid", user.gid}};
  if (!user.additional_gids.empty()) spec["additionalGids"] = user.additional_gids;
  return spec;
}

std::vector<std::string> merge_env(std::vector<std::string> base,
                                   const std::vector<std::string>& overrides) {
  for (const auto& entry : overrides) {
    // The name keeps its '=', so "PATH=x" replaces only a PATH entry and not, say, PATHEXT.
    const auto name = entry.substr(0, entry.find('=') + 1);
    auto same = std::find_if(base.begin(), base.end(), [&](const std::string& existing) {
      // Only the first entry of that name is replaced.
      return existing.starts_with(name);
    });
    if (same != base.end()) {
      *same = entry;
    } else {
      base.push_back(entry);
    }
  }
  return base;
}

Result<json> build_oci_spec(const SpecInputs& in) {
  const CreateOptions& o = *in.options;
  const json& config = in.image_config;

  // An entrypoint given at creation replaces the image's command as well, as Docker does.
  std::vector<std::string> args = o.entrypoint ? *o.entrypoint : strings_of(config, "Entrypoint");
  // With image Entrypoint ["sh","-c"], Cmd ["run"] and command option ["ls"] but no entrypoint
  // option, args become sh -c ls.
  const std::vector<std::string> command =
      !o.command.empty() || o.entrypoint ? o.command : strings_of(config, "Cmd");
  args.insert(args.end(), command.begin(), command.end());
  if (args.empty()) return fail("no command specified");

  std::vector<std::string> env = strings_of(config, "Env");
  // The default PATH goes first, and only when the image sets none.
  if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.starts_with("PATH="); })) {
    env.insert(env.begin(), "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  }
  // TERM is merged before the user's variables, so a TERM given at creation wins.
  if (o.tty) env = merge_env(std::move(env), {"TERM=xterm"});
  env = merge_env(std::move(env), o.env);

  std::string cwd = o.workdir.value_or(text_of(config, "WorkingDir"));
  // An empty workdir option also falls through to "/".
  if (cwd.empty()) cwd.push_back('/');  // assigning "/" trips a false -Wrestrict in g++ 12

  const std::uint64_t open_files = std::min(wanted_open_files, in.open_files_hard_limit);
  json process{
      {"terminal", o.tty},
      // Settled from the container's own account files at each start.
      {"user", user_spec({})},
      {"args", args},
      {"env", env},
      {"cwd", cwd},
      {"capabilities", capabilities()},
      {"rlimits",
       json::array({{{"type", "RLIMIT_NOFILE"}, {"hard", open_files}, {"soft", open_files}}})},
      {"noNewPrivileges", true}};
  // A console size is set only for a terminal whose width is known.
  if (o.tty && o.width != 0) process["consoleSize"] = {{"height", o.height}, {"width", o.width}};

  json mounts = base_mounts();
  mounts.push_back(bind_mount(in.hosts_file, "/etc/hosts", false));
  mounts.push_back(bind_mount(in.resolv_conf, "/etc/resolv.conf", false));
  for (const auto& extra : in.mounts)
    mounts.push_back(bind_mount(extra.source, extra.destination, extra.read_only));

  // The single rule denies every device; the runtime's defaults are relied on for the usual ones.
  json resources{{"devices", json::array({{{"allow", false}, {"access", "rwm"}}})}};
  if (o.memory_mib > 0) {
    // 512 MiB gives a limit of 536870912 bytes.
    resources["memory"] = {{"limit", static_cast<std::int64_t>(o.memory_mib * 1048576)}};
  }
  if (o.cpus > 0) {
    // cpus 1.5 gives a quota of 150000 per 100000 period.
    resources["cpu"] = {{"quota", static_cast<std::int64_t>(std::llround(o.cpus * cpu_period))},
                        {"period", cpu_period}};
  }

  // The network namespace is joined by path, as pinned by create_netns, rather than made anew.
  json namespaces = json::array({{{"type", "pid"}},
                                 {{"type", "ipc"}},
                                 {{"type", "uts"}},
                                 {{"type", "mount"}},
                                 {{"type", "network"}, {"path", in.netns_path}}});
  if (o.cgroupns == "private") namespaces.push_back({{"type", "cgroup"}});
  json linux{
      {"cgroupsPath", cgroups_path_of(in.id)},
      {"resources", resources},
      {"namespaces", std::move(namespaces)},
      {"maskedPaths",
       {"/proc/acpi", "/proc/asound", "/proc/kcore", "/proc/keys", "/proc/latency_stats",
        "/proc/timer_list", "/proc/timer_stats", "/proc/sched_debug", "/sys/firmware",
        "/proc/scsi"}},
      {"readonlyPaths", {"/proc/bus", "/proc/fs", "/proc/irq", "/proc/sys", "/proc/sysrq-trigger"}},
  };
  // Any value other than "unconfined" gets the default profile.
  if (o.seccomp != "unconfined") linux["seccomp"] = default_seccomp_profile();
  return json{{"ociVersion", "1.0.2-dev"},
              {"process", process},
              {"root", {{"path", "rootfs"}}},
              {"hostname", o.hostname.value_or(in.id.substr(0, 12))},
              {"mounts", mounts},
              {"linux", linux}};
}

Result<json> exec_process_spec(const json& container_spec, const std::vector<std::string>& argv,
                               const std::vector<std::string>& env, const std::string& workdir,
                               const std::optional<ProcessUser>& user, bool terminal) {
  // Starts from the container's stored process, so its user, cwd and capabilities carry over
  // unless overridden; a spec without one gives an empty object.
  json process = container_spec.value("process", json::object());
  process["args"] = argv;
  process["terminal"] = terminal;
  // The container's console size is dropped.
  process.erase("consoleSize");
  std::vector<std::string> base = process.value("env", std::vector<std::string>{});
  process["env"] = merge_env(std::move(base), env);
  // An empty workdir keeps the container's cwd.
  if (!workdir.empty()) process["cwd"] = workdir;
  if (user) process["user"] = user_spec(*user);
  return process;
}

}  // namespace tarnel::agent
