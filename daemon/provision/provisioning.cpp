/*
 * Merges the guest's provisioning into a cloud-init user-data document. The package mirror is
 * overwritten, missing packages are appended, each guest file is written or replaced by path, and
 * missing start-up commands are inserted ahead of the existing ones. Every step checks what is
 * already present, so merging into a document that already holds the provisioning leaves it
 * unchanged.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "daemon/provision/guest_files.hpp"
#include "daemon/provision/seed.hpp"

namespace tarnel::daemon::seed {
namespace {

using Command = std::vector<std::string>;

// buildah builds for the Docker API's POST /build, beside BuildKit for Buildx; util-linux's
// unshare gives each build a PID namespace that ends with it.
const char* const packages[] = {
    "fstrim",   "flock",    "python3", "ca-certificates", "containerd", "containerd-openrc",
    "buildkit", "buildctl", "buildah", "util-linux-misc", "runc",       "cni-plugins",
    "iptables", "doas"};

// In the order they run at first boot, in front of the base commands so that the readiness
// marker still comes last.
const Command commands[] = {
    {"/usr/local/sbin/tarnel-install-agent"},
    {"rc-update", "add", "cgroups", "boot"},
    {"rc-service", "cgroups", "start"},
    {"rc-update", "add", "containerd", "default"},
    {"rc-service", "containerd", "start"},
    {"rc-update", "add", "tarnel-buildkit", "default"},
    {"rc-service", "tarnel-buildkit", "restart"},
    {"rc-update", "add", "tarnel-agent", "default"},
    {"rc-service", "tarnel-agent", "restart"},
    {"rc-update", "add", "crond", "default"},
    {"rc-service", "crond", "start"},
    {"/usr/local/sbin/tarnel-trim"},
    {"rc-update", "add", "tarnel-metrics", "default"},
    {"rc-service", "tarnel-metrics", "start"},
};

// This replaces any existing apk_repos setting outright on every merge.
Document package_repositories() {
  Document alpine_repo = {{"base_url", "https://dl-cdn.alpinelinux.org/alpine"},
                          {"version", "v3.23"},
                          {"community_enabled", true},
                          {"testing_enabled", false}};
  return {{"preserve_repositories", false}, {"alpine_repo", alpine_repo}};
}

// The array member `key`, created empty when missing.
common::Result<Document*> array_member(Document& user_data, const std::string& key) {
  // A missing member is created as an empty array. A member of another type is reported as an
  // error and left as it is.
  if (!user_data.contains(key)) user_data[key] = Document::array();
  Document& member = user_data[key];
  if (!member.is_array()) return common::fail("VM seed " + key + " must be an array");
  return &member;
}

void add_packages(Document& list) {
  // A package already in the list is skipped, so packages the user added stay where they are and
  // none appears twice.
  for (const char* name : packages) {
    if (std::ranges::find(list, Document(name)) == list.end()) list.push_back(name);
  }
}

void add_files(Document& list) {
  for (const GuestFile& file : guest_files()) {
    Document entry = {{"path", file.path},
                      {"owner", "root:root"},
                      {"permissions", file.permissions},
                      {"content", file.content}};
    // Entries are matched on path only, and non-object entries never match. A match is overwritten
    // in place, so its position is kept while its content and permissions are brought up to date.
    auto same_path = [&](const Document& existing) {
      return existing.is_object() && existing.contains("path") && existing["path"] == file.path;
    };
    if (auto existing = std::ranges::find_if(list, same_path); existing != list.end()) {
      *existing = std::move(entry);
    } else {
      list.push_back(std::move(entry));
    }
  }
}

void add_commands(Document& list) {
  // Each missing command is inserted at its own index k, clamped to the list length. For example,
  // a base runcmd of 3 entries ends up with the 14 commands at indices 0 to 13, followed by the
  // base three, so the ready marker stays last. A command that is already present is skipped and
  // not moved.
  for (std::size_t k = 0; k < std::size(commands); ++k) {
    Document command = commands[k];
    if (std::ranges::find(list, command) != list.end()) continue;
    auto position = list.begin() + static_cast<std::ptrdiff_t>(std::min(k, list.size()));
    list.insert(position, std::move(command));
  }
}

}  // namespace

common::Result<void> merge_provisioning(Document& user_data) {
  // Each array member is checked when it is reached, and a member that exists but is not an array
  // ends the merge with an error.
  if (!user_data.is_object()) return common::fail("unrecognized VM cloud-init seed");
  user_data["apk_repos"] = package_repositories();
  auto package_list = array_member(user_data, "packages");
  if (!package_list) return std::unexpected(package_list.error());
  add_packages(**package_list);
  auto file_list = array_member(user_data, "write_files");
  if (!file_list) return std::unexpected(file_list.error());
  add_files(**file_list);
  auto command_list = array_member(user_data, "runcmd");
  if (!command_list) return std::unexpected(command_list.error());
  add_commands(**command_list);
  return {};
}

}  // namespace tarnel::daemon::seed
