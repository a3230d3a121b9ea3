/*
 * Resolves a Docker-style user spec against the text of the container's passwd and group files.
 * The spec splits at its first colon. The user part is found by name or uid, or else taken as a
 * bare number. An explicit group part then sets the gid and ends the lookup. Otherwise a user
 * found in passwd also gets each group that lists its name.
 */
#include "guest-agent/containers/user_lookup.hpp"

#include <algorithm>
#include <optional>
#include <ranges>

#include "common/decimal.hpp"

namespace tarnel::agent {
namespace {

using common::fail;

// The colon-separated fields of each line that has at least `count` of them; comments and
// malformed lines are skipped, as the C library does.
std::vector<std::vector<std::string_view>> entries_of(std::string_view text, std::size_t count) {
  std::vector<std::vector<std::string_view>> entries;
  for (auto line_range : std::views::split(text, '\n')) {
    std::string_view line(line_range.begin(), line_range.end());
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string_view> fields;
    // Empty fields are kept, so each field's index is its position; the count check lets callers
    // index below `count` without bounds checks.
    for (auto field : std::views::split(line, ':')) fields.emplace_back(field.begin(), field.end());
    if (fields.size() >= count) entries.push_back(std::move(fields));
  }
  return entries;
}

// The entry whose name is `wanted` or, for a number, whose id (field `id_field`) is it.
std::optional<std::vector<std::string_view>> find_entry(
    const std::vector<std::vector<std::string_view>>& entries, std::string_view wanted,
    std::size_t id_field) {
  // Each line is tried by name and then by id, so the first line that matches either way wins; a
  // wanted value that is not a number only matches names.
  const auto number = common::parse_decimal<std::uint32_t>(wanted);
  for (const auto& fields : entries) {
    if (fields[0] == wanted) return fields;
    if (number && common::parse_decimal<std::uint32_t>(fields[id_field]) == number) return fields;
  }
  return std::nullopt;
}

bool lists_member(std::string_view members, std::string_view name) {
  for (auto member : std::views::split(members, ',')) {
    if (std::string_view(member.begin(), member.end()) == name) return true;
  }
  return false;
}

}  // namespace

common::Result<ProcessUser> resolve_user(std::string_view user, const AccountFiles& files) {
  const auto colon = user.find(':');
  std::string_view user_part = user.substr(0, colon);
  const std::string_view group_part =
      colon == std::string_view::npos ? std::string_view() : user.substr(colon + 1);
  // An empty user part, as in "" or ":staff", stands for uid 0 and is looked up like any other.
  if (user_part.empty()) user_part = "0";

  ProcessUser resolved;
  std::string_view name;
  const auto users = entries_of(files.passwd, 7);
  // In a passwd line field 2 is the uid, field 3 the gid and field 5 the home; an empty home
  // leaves "/".
  if (auto entry = find_entry(users, user_part, 2)) {
    auto uid = common::parse_decimal<std::uint32_t>((*entry)[2]);
    auto gid = common::parse_decimal<std::uint32_t>((*entry)[3]);
    if (!uid || !gid) return fail("invalid passwd entry for user " + std::string(user_part));
    resolved.uid = *uid;
    resolved.gid = *gid;
    if (!(*entry)[5].empty()) resolved.home = std::string((*entry)[5]);
    name = (*entry)[0];
  } else if (auto uid = common::parse_decimal<std::uint32_t>(user_part)) {
    resolved.uid = *uid;
  } else {
    return fail("unable to find user " + std::string(user_part) +
                ": no matching entries in passwd file");
  }

  const auto groups = entries_of(files.group, 3);
  // An explicit group replaces the passwd gid and skips supplementary groups entirely.
  if (!group_part.empty()) {
    if (auto entry = find_entry(groups, group_part, 2)) {
      auto gid = common::parse_decimal<std::uint32_t>((*entry)[2]);
      if (!gid) return fail("invalid group entry for group " + std::string(group_part));
      resolved.gid = *gid;
    } else if (auto gid = common::parse_decimal<std::uint32_t>(group_part)) {
      resolved.gid = *gid;
    } else {
      return fail("unable to find group " + std::string(group_part) +
                  ": no matching entries in group file");
    }
    return resolved;
  }
  if (name.empty()) return resolved;
  for (const auto& fields : groups) {
    const auto gid = common::parse_decimal<std::uint32_t>(fields[2]);
    // Skips unreadable gids, the primary group and lines without a member list;
    // "wheel:x:10:alice,bob" adds 10 for alice.
    if (!gid || *gid == resolved.gid || fields.size() < 4 || !lists_member(fields[3], name)) {
      continue;
    }
    // Two group lines with the same gid add it only once.
    if (std::ranges::find(resolved.additional_gids, *gid) == resolved.additional_gids.end()) {
      resolved.additional_gids.push_back(*gid);
    }
  }
  return resolved;
}

}  // namespace tarnel::agent
