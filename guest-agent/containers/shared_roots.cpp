#include "guest-agent/containers/shared_roots.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/durable_file.hpp"
#include "common/json_members.hpp"
#include "guest-agent/containers/clean_path.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::agent {
namespace {

namespace fs = std::filesystem;
using common::fail;
using common::Result;

constexpr int max_symlinks = 40;
// The guest paths in the shared roots list begin with this; the mount may live elsewhere.
constexpr std::string_view provisioned_mount = "/mnt/tarnel-shares";

std::unexpected<common::Error> not_shared(const std::string& path) {
  return fail("invalid bind source: host path " + path +
              " is not shared; share a directory that holds it with `tarnel share add DIR`, then "
              "restart tarneld");
}

// The components of `path` below `root`, or empty when `path` is not `root` or below it.
std::optional<std::deque<std::string>> components_below(const std::string& path,
                                                        const std::string& root) {
  if (root.empty()) return std::nullopt;
  std::string_view rest = path;
  if (root != "/") {
    if (!rest.starts_with(root)) return std::nullopt;
    rest.remove_prefix(root.size());
    if (!rest.empty() && rest.front() != '/') return std::nullopt;
  }
  std::deque<std::string> parts;
  std::istringstream stream{std::string(rest)};
  for (std::string part; std::getline(stream, part, '/');) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// The root's spelling (source or alias) that `path` lies under, with the components below it.
std::optional<std::deque<std::string>> match_root(const SharedRootEntry& root,
                                                  const std::string& path) {
  if (auto parts = components_below(path, root.source)) return parts;
  for (const auto& alias : root.aliases) {
    if (auto parts = components_below(path, alias)) return parts;
  }
  return std::nullopt;
}

// The strings of the list member `name`; nothing when it is missing.
std::vector<std::string> text_list(const nlohmann::json& item, std::string_view name) {
  std::vector<std::string> texts;
  if (const auto* list = common::find_member(item, name); list && list->is_array()) {
    for (const auto& text : *list) {
      if (text.is_string()) texts.push_back(text.get<std::string>());
    }
  }
  return texts;
}

// Refuses a bind of the daemon's VM root or of anything in it: it holds the VM's disk and the
// daemon's SSH key. `resolved` are the components below the root, links followed.
Result<void> check_not_private(const SharedRootEntry& root,
                               const std::vector<std::string>& resolved, const std::string& given) {
  std::string host = root.source == "/" ? "" : root.source;
  for (const auto& component : resolved) host += "/" + component;
  if (host.empty()) host = "/";
  for (const auto& private_path : root.private_paths) {
    if (components_below(host, private_path)) {
      return fail("invalid bind source " + given + ": it is in Tarnel's VM directory " +
                  private_path + ", which holds the VM's disk and the daemon's SSH key");
    }
  }
  return {};
}

}  // namespace

Result<std::vector<SharedRootEntry>> BindResolver::load_roots() const {
  auto text = common::read_file(settings_.config);
  if (!text) {
    if (text.error().os_error() == std::errc::no_such_file_or_directory) {
      return std::vector<SharedRootEntry>{};
    }
    return std::unexpected(text.error());
  }
  const auto list = nlohmann::json::parse(*text, nullptr, false);
  if (!list.is_array())
    return fail("shared roots list " + settings_.config.string() + " is damaged");
  std::vector<SharedRootEntry> roots;
  for (const auto& item : list) {
    SharedRootEntry root{
        common::text_member(item, "source"), common::text_member(item, "guest"), {}, {}};
    root.aliases = text_list(item, "aliases");
    root.private_paths = text_list(item, "private");
    if (!root.source.empty() && root.guest.starts_with(provisioned_mount)) roots.push_back(root);
  }
  return roots;
}

Result<void> BindResolver::check_mounted() const {
  std::ifstream mounts("/proc/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device, point, type;
    if (fields >> device >> point >> type && point == settings_.mount.string() &&
        type == settings_.fstype) {
      return {};
    }
  }
  return fail("host file sharing is not mounted; restart the daemon and VM");
}

fs::path BindResolver::guest_directory(const SharedRootEntry& root) const {
  return settings_.mount.string() + root.guest.substr(provisioned_mount.size());
}

Result<std::string> BindResolver::resolve(const std::string& host_path, bool create) const {
  if (!is_clean_absolute_path(host_path))
    return fail("bind source must be a clean absolute host path");
  auto roots = load_roots();
  if (!roots) return std::unexpected(roots.error());

  // The deepest root wins, so that a directory shared on its own inside another is used as such.
  const SharedRootEntry* root = nullptr;
  std::deque<std::string> pending;
  for (const auto& candidate : *roots) {
    auto parts = match_root(candidate, host_path);
    if (parts && (!root || candidate.source.size() > root->source.size())) {
      root = &candidate;
      pending = std::move(*parts);
    }
  }
  // A path that no share could hold is the client's mistake, whatever the state of the mount.
  if (!root) return not_shared(host_path);
  if (auto mounted = check_mounted(); !mounted) return std::unexpected(mounted.error());
  const fs::path base = guest_directory(*root);
  std::error_code error;
  if (!fs::is_directory(base, error))
    return fail("shared root " + root->source + " is unavailable");

  std::vector<std::string> resolved;  // components below the root, links followed
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return not_shared(host_path);
      resolved.pop_back();
      continue;
    }
    fs::path here = base;
    for (const auto& component : resolved) here /= component;
    here /= part;
    struct stat info {};
    if (::lstat(here.c_str(), &info) != 0) {
      if (errno != ENOENT || !create) {
        return std::unexpected(common::Error::last_os_error("bind source " + host_path));
      }
      resolved.push_back(std::move(part));
      // Nothing is made inside the VM directory either.
      if (auto allowed = check_not_private(*root, resolved, host_path); !allowed) {
        return std::unexpected(allowed.error());
      }
      if (::mkdir(here.c_str(), 0755) != 0 && errno != EEXIST) {
        return std::unexpected(common::Error::last_os_error("creating bind source " + host_path));
      }
      continue;
    }
    if (!S_ISLNK(info.st_mode)) {
      resolved.push_back(std::move(part));
      continue;
    }
    if (++links > max_symlinks) return fail("invalid bind source: too many symlinks");
    std::error_code read_error;
    const std::string target = fs::read_symlink(here, read_error).string();
    if (read_error)
      return std::unexpected(common::Error("reading link in " + host_path, read_error));
    std::deque<std::string> replacement;
    if (target.starts_with('/')) {
      // A link's absolute target names a host path: it must stay inside the same root.
      auto inside = match_root(*root, target);
      if (!inside) return not_shared(host_path);
      replacement = std::move(*inside);
      resolved.clear();
    } else {
      replacement = *components_below("/" + target, "/");
    }
    pending.insert(pending.begin(), replacement.begin(), replacement.end());
  }
  if (auto allowed = check_not_private(*root, resolved, host_path); !allowed) {
    return std::unexpected(allowed.error());
  }
  fs::path guest = base;
  for (const auto& component : resolved) guest /= component;
  return guest.string();
}

}  // namespace tarnel::agent
