/*
 * Settles who a container process runs as from the container's own /etc/passwd and /etc/group.
 * settle_process_user reads them from the layered rootfs mounts before a start. It writes the
 * resolved user, and HOME when missing, into the container's stored spec, and updates containerd
 * only if the process section changed. running_container_user reads the same files through the
 * root a running process sees.
 */
#include "guest-agent/containers/process_user.hpp"

#include <github.com/containerd/containerd/api/services/containers/v1/containers.pb.h>

#include <algorithm>
#include <filesystem>

#include "guest-agent/containerd/containers.hpp"
#include "guest-agent/containers/contained_file.hpp"
#include "guest-agent/containers/layered_file.hpp"
#include "guest-agent/containers/oci_spec.hpp"

namespace tarnel::agent {
namespace {

using common::Result;
using nlohmann::json;

// Account files are small; a bound keeps a hostile image's from filling the agent's memory.
constexpr std::size_t max_account_file_bytes = 4 << 20;

}  // namespace

Result<void> settle_process_user(const containerd::Client& client, const std::string& id,
                                 const std::string& user,
                                 const containerd::snapshots::Mounts& rootfs) {
  // A user that cannot be resolved fails before containerd is asked for anything.
  const AccountFiles files{read_layered_file(rootfs, "/etc/passwd", max_account_file_bytes),
                           read_layered_file(rootfs, "/etc/group", max_account_file_bytes)};
  auto resolved = resolve_user(user, files);
  if (!resolved) return std::unexpected(resolved.error());
  auto container = containerd::containers::get(client, id);
  if (!container) return std::unexpected(container.error());
  if (!*container) return common::fail("container " + id + " has no spec");
  // Parsing without exceptions turns a damaged spec into a discarded value, which the is_object
  // check rejects.
  json spec = json::parse((*container)->spec().value(), nullptr, false);
  if (!spec.is_object() || !spec["process"].is_object()) {
    return common::fail("container " + id + " has a damaged spec");
  }
  json& process = spec["process"];
  // The copy lets an unchanged spec skip the update call.
  const json before = process;
  process["user"] = user_spec(*resolved);
  std::vector<std::string> env = process.value("env", std::vector<std::string>{});
  // HOME is added only when absent, so an image's or user's HOME is kept.
  if (std::none_of(env.begin(), env.end(), [](const auto& e) { return e.starts_with("HOME="); })) {
    env.push_back("HOME=" + resolved->home);
  }
  process["env"] = env;
  if (process == before) return {};
  (*container)->mutable_spec()->set_value(spec.dump());
  // The field mask limits the update to the spec.
  auto updated = containerd::containers::update(client, **container, {"spec"});
  if (!updated) return std::unexpected(updated.error());
  return {};
}

Result<ProcessUser> running_container_user(std::uint32_t pid, const std::string& user) {
  // /proc/<pid>/root shows that process's root directory, so the files are the ones the container
  // sees.
  const std::filesystem::path root = "/proc/" + std::to_string(pid) + "/root";
  return resolve_user(user, {read_contained_file(root, "/etc/passwd", max_account_file_bytes).text,
                             read_contained_file(root, "/etc/group", max_account_file_bytes).text});
}

}  // namespace tarnel::agent
