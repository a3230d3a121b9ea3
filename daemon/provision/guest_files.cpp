/*
 * Builds the fixed table of files that cloud-init writes into the guest. Most entries are embedded
 * scripts, service definitions and settings, and one is an sshd drop-in generated from the session
 * count in guest_channels. The table is built once, on the first call, and lives until the program
 * ends, so the string_views it hands out stay valid for every caller.
 */
#include "daemon/provision/guest_files.hpp"

#include <array>
#include <string>

#include "common/embedded.hpp"
#include "daemon/runtime/guest_channels.hpp"

TARNEL_DECLARE_EMBEDDED(guest_install_agent);
TARNEL_DECLARE_EMBEDDED(guest_buildkit_config);
TARNEL_DECLARE_EMBEDDED(guest_buildkit_service);
TARNEL_DECLARE_EMBEDDED(guest_agent_proxy);
TARNEL_DECLARE_EMBEDDED(guest_agent_service);
TARNEL_DECLARE_EMBEDDED(guest_doas_rules);
TARNEL_DECLARE_EMBEDDED(guest_containerd_settings);
TARNEL_DECLARE_EMBEDDED(guest_sysctl);
TARNEL_DECLARE_EMBEDDED(guest_metrics_program);
TARNEL_DECLARE_EMBEDDED(guest_metrics_service);
TARNEL_DECLARE_EMBEDDED(guest_trim);
TARNEL_DECLARE_EMBEDDED(guest_trim_hourly);

namespace tarnel::daemon {
namespace {

// Views the embedded bytes as text without copying them. The view is valid only as long as the
// bytes are, and embedded data lasts as long as the program.
std::string_view text(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The guest's sshd takes every session the daemon may open on its shared connection, and as
// many logins of their own while that is not up: past MaxSessions the sessions would log in by
// themselves, and sshd drops logins past MaxStartups (by default at random from the tenth on).
std::string ssh_settings() {
  // Both limits take the same count. For example, a count of 16 yields "MaxSessions
  // 16\nMaxStartups 16\n" after the two comment lines.
  const auto sessions = std::to_string(guest_ssh_sessions);
  return "# Written by Tarnel: the host opens every guest call and Docker connection as a session\n"
         "# of one shared connection, and logs in separately while that is not up.\n"
         "MaxSessions " +
         sessions + "\nMaxStartups " + sessions + "\n";
}

}  // namespace

std::span<const GuestFile> guest_files() {
  // This is static because the last table entry holds a string_view into it. A local string would
  // leave that view dangling once the function returned.
  static const std::string ssh = ssh_settings();
  // The size, 13, must equal the number of entries. Entries are merged in this order, and
  // add_files matches them to existing seed entries by path alone.
  static const std::array<GuestFile, 13> files{{
      {"/usr/local/sbin/tarnel-install-agent", "0700",
       text(TARNEL_EMBEDDED_BYTES(guest_install_agent))},
      {"/etc/buildkit/tarnel.toml", "0600", text(TARNEL_EMBEDDED_BYTES(guest_buildkit_config))},
      {"/etc/init.d/tarnel-buildkit", "0755", text(TARNEL_EMBEDDED_BYTES(guest_buildkit_service))},
      {"/usr/local/libexec/tarnel-agent-proxy", "0755",
       text(TARNEL_EMBEDDED_BYTES(guest_agent_proxy))},
      {"/etc/init.d/tarnel-agent", "0755", text(TARNEL_EMBEDDED_BYTES(guest_agent_service))},
      {"/etc/doas.d/tarnel.conf", "0600", text(TARNEL_EMBEDDED_BYTES(guest_doas_rules))},
      {"/etc/conf.d/containerd", "0644", text(TARNEL_EMBEDDED_BYTES(guest_containerd_settings))},
      {"/etc/sysctl.d/90-tarnel.conf", "0644", text(TARNEL_EMBEDDED_BYTES(guest_sysctl))},
      {"/usr/local/libexec/tarnel-metrics.py", "0755",
       text(TARNEL_EMBEDDED_BYTES(guest_metrics_program))},
      {"/etc/init.d/tarnel-metrics", "0755", text(TARNEL_EMBEDDED_BYTES(guest_metrics_service))},
      {"/usr/local/sbin/tarnel-trim", "0700", text(TARNEL_EMBEDDED_BYTES(guest_trim))},
      {"/etc/periodic/hourly/tarnel-trim", "0700", text(TARNEL_EMBEDDED_BYTES(guest_trim_hourly))},
      {"/etc/ssh/sshd_config.d/tarnel.conf", "0644", ssh},
  }};
  return files;
}

}  // namespace tarnel::daemon
