/*
 * Keeps the user's list of host directories to share with the VM in a JSON file in the VM root,
 * turns it into canonical roots with stable guest paths and other known spellings, and writes the
 * compact list the guest reads into the VM's seed. configured_paths reads the stored list or falls
 * back to defaults, and normalize validates it and merges entries that resolve to one directory.
 * save writes only after normalize succeeds; add and remove edit the typed list and then go
 * through save. stage loads and renders the roots and, when that text changed, discards the seed
 * image before replacing the staged file.
 */
#include "daemon/provision/shares.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>

#include "common/durable_file.hpp"
#include "common/sha256.hpp"
#include "common/utf8.hpp"
#include "daemon/provision/seed_iso.hpp"
#include "nlohmann/json.hpp"

namespace tarnel::daemon::shares {
namespace {

namespace fs = std::filesystem;
using common::Result;

// Kept in the VM root; it holds the paths exactly as the user typed them, as a JSON array of
// strings.
constexpr std::string_view user_file = "shared-roots.json";
constexpr std::string_view staged_file = "seed/shared-roots.json";
// A root's guest path is this prefix plus the first 24 hex digits of the SHA-256 of its canonical
// source, so it depends on neither spelling nor order in the list.
constexpr std::string_view guest_prefix = "/mnt/tarnel-shares/r";
// Host folders that are commonly reached through a link (/tmp -> /private/tmp on macOS).
constexpr std::string_view alias_prefixes[] = {"/tmp", "/var", "/Users"};

// Resolves links, "." and ".." through realpath; a missing or unreachable path fails with the
// system's error, and the unique_ptr frees the buffer realpath allocates.
Result<std::string> canonical_path(const std::string& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::unexpected(common::Error::last_os_error());
  return std::string(resolved.get());
}

// The path's components with empty and "." ones left out, so that "/a//b/" and "/a/b" match.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// Only repeated slashes, a trailing slash and "." are ignored; "..", links and letter case still
// make paths differ.
bool same_path(std::string_view a, std::string_view b) { return components(a) == components(b); }

// The rest of `path` below `base` ("" when equal), or nothing when `path` is not below it.
std::optional<std::string_view> below(std::string_view path, std::string_view base) {
  // Every absolute path lies below the root, and the whole path comes back so that prefix plus
  // rest still reads as a path.
  if (base == "/") return path;
  if (!path.starts_with(base)) return std::nullopt;
  std::string_view rest = path.substr(base.size());
  // Keeps a sibling sharing the prefix out: "/tmpx" is not below "/tmp", while "/tmp/x" gives
  // "/x".
  if (!rest.empty() && rest.front() != '/') return std::nullopt;
  return rest;
}

// The canonical source itself and spellings already listed are skipped, so aliases hold no
// duplicates.
void add_alias(std::vector<std::string>& aliases, const std::string& source, std::string alias) {
  if (alias == source) return;
  if (std::ranges::find(aliases, alias) != aliases.end()) return;
  aliases.push_back(std::move(alias));
}

// Collects the typed path when it differs from the canonical one, plus the canonical path
// respelled under each alias prefix whose resolved form contains it. Example: given "/tmp/x"
// resolving to "/private/tmp/x", the typed path is added; "/tmp" resolves to "/private/tmp" and
// yields "/tmp/x" again, which add_alias drops.
std::vector<std::string> aliases_of(const std::string& given, const std::string& canonical) {
  std::vector<std::string> aliases;
  if (!same_path(given, canonical)) aliases.push_back(given);
  for (std::string_view prefix : alias_prefixes) {
    Result<std::string> canonical_prefix = canonical_path(std::string(prefix));
    if (!canonical_prefix) continue;
    std::optional<std::string_view> rest = below(canonical, *canonical_prefix);
    if (!rest) continue;
    // The alias is made valid UTF-8, with U+FFFD for each broken sequence.
    std::string alias = common::utf8_lossy(std::string(prefix) + std::string(*rest));
    while (alias.size() > 1 && alias.back() == '/') alias.pop_back();
    add_alias(aliases, canonical, std::move(alias));
  }
  return aliases;
}

// The raw input is checked for an absolute spelling and NUL bytes before resolving; the rest is
// checked on the resolved path, since a link can lead anywhere.
Result<std::string> checked_canonical(const std::string& path) {
  if (path.empty() || path.front() != '/')
    return common::fail("Shared roots must be absolute paths");
  // The system sees a path only up to its first NUL: resolving "/dir\0rest" would share /dir.
  if (path.find('\0') != std::string::npos) return common::fail("Invalid shared path");
  Result<std::string> canonical = canonical_path(path);
  if (!canonical) return canonical;
  struct stat info {};
  // Checked after resolution, so "/tmp/.." or a link to the root is refused too, as is a link to a
  // file.
  if (*canonical == "/" || ::stat(canonical->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return common::fail("Share an existing directory, never the host filesystem root");
  }
  if (!common::is_valid_utf8(*canonical)) return common::fail("Shared path must be UTF-8");
  // The three-byte view covers NUL as well as line feed and carriage return.
  if (canonical->find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
    return common::fail("Invalid shared path");
  }
  return canonical;
}

std::string user_document(const std::vector<std::string>& paths) {
  // Two-space indent, non-ASCII kept as is, and invalid UTF-8 in a typed path replaced instead of
  // throwing.
  return nlohmann::json(paths).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<std::vector<std::string>> parse_user_document(const std::string& text) {
  try {
    // Malformed text or anything other than an array of strings throws a json exception, returned
    // as a failure with its message; a broken file never falls back to the defaults.
    return nlohmann::json::parse(text).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    return common::fail(e.what());
  }
}

Result<std::vector<std::string>> default_paths() {
  const char* home = std::getenv("HOME");
  // An unset or non-UTF-8 HOME fails instead of sharing a guessed directory; these defaults are
  // not stored until something saves a list.
  if (home == nullptr || !common::is_valid_utf8(home)) {
    return common::fail("HOME is unavailable; configure shared-roots.json");
  }
  return std::vector<std::string>{home, "/tmp"};
}

// The user's list as stored, or the defaults when there is no file.
Result<std::vector<std::string>> configured_paths(const fs::path& vm_root) {
  Result<std::string> text = common::read_file(vm_root / user_file);
  if (text) return parse_user_document(*text);
  // Only a missing file means defaults; any other read error, such as denied permission, is passed
  // on.
  if (text.error().os_error() == std::errc::no_such_file_or_directory) return default_paths();
  return std::unexpected(text.error());
}

// Whether a configured entry names the directory the user gave: the same spelling, or, where
// both still resolve, the same directory.
bool names_directory(const std::string& entry, const std::string& given,
                     const Result<std::string>& given_canonical) {
  if (same_path(entry, given)) return true;
  if (!given_canonical) return false;
  // Each entry is resolved on its own; one that no longer resolves matches only by spelling.
  Result<std::string> canonical = canonical_path(entry);
  return canonical && *canonical == *given_canonical;
}

}  // namespace

Result<std::vector<SharedRoot>> normalize(const std::vector<std::string>& paths) {
  // Counted before merging, so 65 entries fail even when they name fewer directories; the first
  // invalid path fails the whole list.
  if (paths.size() > max_shared_roots) return common::fail("At most 64 shared roots are supported");
  std::vector<SharedRoot> roots;
  for (const std::string& path : paths) {
    Result<std::string> canonical = checked_canonical(path);
    if (!canonical) return std::unexpected(canonical.error());
    std::vector<std::string> aliases = aliases_of(path, *canonical);
    // The first entry for a directory keeps its place and guest path; later ones only add their
    // aliases.
    auto existing = std::ranges::find(roots, *canonical, &SharedRoot::source);
    if (existing != roots.end()) {
      for (std::string& alias : aliases)
        add_alias(existing->aliases, existing->source, std::move(alias));
      continue;
    }
    std::string guest = std::string(guest_prefix) + common::sha256_hex(*canonical, 24);
    roots.push_back({std::move(*canonical), std::move(guest), std::move(aliases)});
  }
  return roots;
}

Result<std::vector<SharedRoot>> load(const fs::path& vm_root) {
  Result<std::vector<std::string>> paths = configured_paths(vm_root);
  if (!paths) return std::unexpected(paths.error());
  return normalize(*paths);
}

// Normalizing first means a list that fails validation is never stored; the typed spellings are
// stored, not the canonical paths.
Result<std::vector<SharedRoot>> save(const fs::path& vm_root,
                                     const std::vector<std::string>& paths) {
  Result<std::vector<SharedRoot>> roots = normalize(paths);
  if (!roots) return roots;
  if (Result<void> written = common::replace_file(vm_root / user_file, user_document(paths));
      !written) {
    return std::unexpected(written.error());
  }
  return roots;
}

Result<std::vector<SharedRoot>> add(const fs::path& vm_root, const std::string& path) {
  Result<std::vector<std::string>> paths = configured_paths(vm_root);
  if (!paths) return std::unexpected(paths.error());
  // Only an identical string is skipped; another spelling of a stored directory is appended and
  // merged later by normalize. With no file yet, the defaults are stored along with the new path.
  if (std::ranges::find(*paths, path) == paths->end()) paths->push_back(path);
  return save(vm_root, *paths);
}

Result<std::vector<SharedRoot>> remove(const fs::path& vm_root, const std::string& path) {
  Result<std::vector<std::string>> paths = configured_paths(vm_root);
  if (!paths) return std::unexpected(paths.error());
  // Resolved once for all entries; when it fails, entries can match only by spelling.
  const Result<std::string> canonical = canonical_path(path);
  // remove_if moves the kept entries to the front and returns the tail of matching ones, which
  // erase drops.
  const auto named = std::ranges::remove_if(
      *paths, [&](const std::string& entry) { return names_directory(entry, path, canonical); });
  if (named.empty()) {
    return common::fail(path + " is not a shared root; tarnel share list shows them");
  }
  paths->erase(named.begin(), named.end());
  // Removing every entry stores an empty array, which load then returns as no roots rather than
  // the defaults.
  return save(vm_root, *paths);
}

std::string staged_document(const std::vector<SharedRoot>& roots, const fs::path& vm_root) {
  // Falls back to the VM root as given when it cannot be resolved, so the comparisons below still
  // run.
  const std::string private_root = canonical_path(vm_root.string()).value_or(vm_root.string());
  nlohmann::ordered_json document = nlohmann::ordered_json::array();
  for (const SharedRoot& root : roots) {
    nlohmann::ordered_json entry;
    entry["source"] = root.source;
    entry["guest"] = root.guest;
    entry["aliases"] = root.aliases;
    // The VM root holds the VM's disk and the daemon's SSH key: the guest refuses binds of it.
    if (below(private_root, root.source)) {
      entry["private"] = {private_root};
    } else if (below(root.source, private_root)) {
      entry["private"] = {root.source};
    }
    document.push_back(std::move(entry));
  }
  // Compact output, so the same roots always give the same bytes for the comparison in stage.
  return document.dump();
}

Result<std::vector<SharedRoot>> stage(const fs::path& vm_root, const fs::path& vm_directory) {
  Result<std::vector<SharedRoot>> roots = load(vm_root);
  if (!roots) return roots;
  std::string document = staged_document(*roots, vm_root);
  fs::path target = vm_directory / staged_file;
  // An unchanged staged file leaves it and the seed image alone; a missing or unreadable file
  // counts as changed.
  if (Result<std::string> current = common::read_file(target); current && *current == document) {
    return roots;
  }
  // The image goes first: a start that finds the new list beside an old image would keep the
  // image, whose bytes it never compares again.
  if (Result<void> dropped = discard_seed_iso(vm_directory); !dropped) {
    return std::unexpected(dropped.error());
  }
  if (Result<void> written = common::replace_file(target, document); !written) {
    return std::unexpected(written.error());
  }
  return roots;
}

}  // namespace tarnel::daemon::shares
