/*
 * Turns Docker query values into agent references and the agent's image objects into Docker's list
 * and inspect shapes. Names are shortened to Docker's familiar form for display, and for the
 * reference filter they are matched in full and short form, with and without tag; the list applies
 * the label, dangling and reference filters to each image before building its entry.
 */
#include "guest-agent/docker/image_shapes.hpp"

#include <fnmatch.h>

#include <array>

#include "guest-agent/docker/agent_value.hpp"
#include "guest-agent/docker/docker_request.hpp"

namespace tarnel::agent::docker {
namespace {

using nlohmann::json;

// The only keys image filters take; parse refuses any other.
constexpr std::array<std::string_view, 3> image_filter_names{"label", "reference", "dangling"};

// The name without its tag or digest; a ':' before the last '/' belongs to a registry port.
std::string without_tag(std::string_view reference) {
  // "registry:5000/app:1.0@sha256:ab" loses the digest, then the colon after the last slash,
  // giving "registry:5000/app"; "registry:5000/app" stays whole.
  const auto at = reference.find('@');
  if (at != std::string_view::npos) reference = reference.substr(0, at);
  const auto colon = reference.rfind(':');
  const auto slash = reference.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    reference = reference.substr(0, colon);
  }
  return std::string(reference);
}

json familiar_names(const json& names) {
  json familiar = json::array();
  // A field that is not an array becomes an empty one; entries that are not strings are kept as
  // they are.
  if (!names.is_array()) return familiar;
  for (const auto& name : names) {
    familiar.push_back(name.is_string() ? json(familiar_name(name.get<std::string>())) : name);
  }
  return familiar;
}

}  // namespace

std::string familiar_name(std::string_view reference) {
  // The longer prefix goes first, or "docker.io/library/busybox" would keep "library/".
  for (std::string_view prefix : {"docker.io/library/", "docker.io/"}) {
    if (reference.starts_with(prefix)) return std::string(reference.substr(prefix.size()));
  }
  return std::string(reference);
}

json familiar_image(json inspected) {
  for (const char* field : {"RepoTags", "RepoDigests"}) {
    if (auto found = inspected.find(field); found != inspected.end()) {
      *found = familiar_names(*found);
    }
  }
  return inspected;
}

common::Result<ListFilters> image_filters(std::string_view text) {
  return ListFilters::parse(text, image_filter_names);
}

json image_list_entry(const json& image) {
  const auto reference = agent_text(image, "reference");
  const auto size = agent_value(image, "size");
  const auto labels = agent_value(image, "labels");
  json tags = json::array();
  if (!reference.empty()) tags.push_back(familiar_name(reference));
  // Size serves as VirtualSize too; SharedSize and Containers are -1, and labels that are not an
  // object become {}.
  return json{{"Id", agent_text(image, "id")},
              {"ParentId", ""},
              {"RepoTags", std::move(tags)},
              {"RepoDigests", json::array()},
              {"Created", agent_value(image, "created")},
              {"Size", size},
              {"SharedSize", -1},
              {"VirtualSize", size},
              {"Labels", labels.is_object() ? labels : json::object()},
              {"Containers", -1}};
}

bool is_dangling(const json& image) {
  const auto reference = agent_text(image, "reference");
  return reference.empty() || reference == "<none>:<none>";
}

bool reference_matches(std::string_view pattern, std::string_view reference) {
  const std::string wanted(pattern);
  // "docker.io/library/busybox:latest" is tried as it stands, as "docker.io/library/busybox", as
  // "busybox:latest" and as "busybox"; FNM_PATHNAME keeps "*" and "?" from matching "/".
  for (const auto& name : {std::string(reference), familiar_name(reference)}) {
    for (const auto& candidate : {name, without_tag(name)}) {
      if (::fnmatch(wanted.c_str(), candidate.c_str(), FNM_PATHNAME) == 0) return true;
    }
  }
  return false;
}

json image_list(const json& images, const ListFilters& filters) {
  json entries = json::array();
  if (!images.is_array()) return entries;
  for (const auto& image : images) {
    const bool dangling = is_dangling(image);
    const auto reference = agent_text(image, "reference");
    // A key not given passes; for dangling, a value that is_true_flag takes as true keeps only
    // dangling images, and any other value keeps only tagged ones.
    const bool passes =
        filters.labels(agent_value(image, "labels")) &&
        filters.any("dangling",
                    [&](const std::string& v) { return is_true_flag(v) == dangling; }) &&
        filters.any("reference",
                    [&](const std::string& v) { return reference_matches(v, reference); });
    if (passes) entries.push_back(image_list_entry(image));
  }
  return entries;
}

std::string pull_reference(std::string_view from_image, std::string_view tag) {
  if (tag.empty()) return std::string(from_image);
  return std::string(from_image) + (tag.starts_with("sha256:") ? "@" : ":") + std::string(tag);
}

bool platform_accepted(std::string_view platform, std::string_view architecture) {
  if (platform.empty()) return true;
  const auto own = "linux/" + std::string(architecture);
  // For "arm64", "linux/arm64" and "linux/arm64/v8" pass and "linux/amd64" does not.
  return platform == own || (architecture == "arm64" && platform == "linux/arm64/v8");
}

std::string tag_target(std::string_view repo, std::string_view tag) {
  // Repo "app" and tag "v2" give "app:v2".
  return tag.empty() ? std::string(repo) : std::string(repo) + ":" + std::string(tag);
}

}  // namespace tarnel::agent::docker
