/*
 * Names the media types the agent recognises for image indexes, manifests, configurations and
 * layers. Two predicates accept either the OCI or the Docker spelling of an index or a manifest.
 */
#pragma once

#include <string_view>

namespace tarnel::agent::images::media_types {

inline constexpr const char* oci_index = "application/vnd.oci.image.index.v1+json";
inline constexpr const char* docker_manifest_list =
    "application/vnd.docker.distribution.manifest.list.v2+json";
inline constexpr const char* oci_manifest = "application/vnd.oci.image.manifest.v1+json";
inline constexpr const char* docker_manifest =
    "application/vnd.docker.distribution.manifest.v2+json";
inline constexpr const char* docker_config = "application/vnd.docker.container.image.v1+json";
inline constexpr const char* docker_layer = "application/vnd.docker.image.rootfs.diff.tar";
inline constexpr const char* docker_layer_gzip =
    "application/vnd.docker.image.rootfs.diff.tar.gzip";

// Exact string comparison: a type followed by parameters after a semicolon does not match.
inline bool is_index(std::string_view type) {
  return type == oci_index || type == docker_manifest_list;
}
inline bool is_manifest(std::string_view type) {
  return type == oci_manifest || type == docker_manifest;
}

}  // namespace tarnel::agent::images::media_types
