#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"
#include "guest-agent/docker/list_filters.hpp"
#include "nlohmann/json.hpp"

// How the image routes read their queries and render the agent's image results for Docker
// clients. Pure functions, so that each rule is tested on its own.
namespace tarnel::agent::docker {

// The `filters` query of GET /images/json: keys `label`, `reference` and `dangling`.
common::Result<ListFilters> image_filters(std::string_view text);

// An agent image object (`image.list`) as a Docker image list entry.
nlohmann::json image_list_entry(const nlohmann::json& image);
// No reference, or "<none>:<none>".
bool is_dangling(const nlohmann::json& image);
// Docker's short form of a name on its own registry, which its clients show and match:
// "busybox:latest" for "docker.io/library/busybox:latest", "tests/web" for "docker.io/tests/web".
std::string familiar_name(std::string_view reference);
// An image's inspection with its tags and digests in that form.
nlohmann::json familiar_image(nlohmann::json inspected);
// A `reference` filter value: a name or a glob over names ("busybox", "busybox:1*",
// "registry:5000/app"; "*" stops at "/" as in Docker), matched against the full reference and
// Docker's short form of it
// ("busybox:latest" for "docker.io/library/busybox:latest"), with or without the tag.
bool reference_matches(std::string_view pattern, std::string_view reference);
// The images that pass the filters, as list entries.
nlohmann::json image_list(const nlohmann::json& images, const ListFilters& filters);

// What POST /images/create pulls: `fromImage`, and `tag` after ":" (or "@" for a digest).
std::string pull_reference(std::string_view from_image, std::string_view tag);
// True for an empty platform and for "linux/<architecture>" of this machine (arm64 also as
// "linux/arm64/v8").
bool platform_accepted(std::string_view platform, std::string_view architecture);
// What /images/{name}/tag names: `repo`, and `tag` after ":" when given.
std::string tag_target(std::string_view repo, std::string_view tag);

}  // namespace tarnel::agent::docker
