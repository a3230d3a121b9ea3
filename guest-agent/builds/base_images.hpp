#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/builds/buildah.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/images/stored_image.hpp"

namespace tarnel::agent::builds {

// The documents of an image as buildah is given it: the manifest and configuration containerd
// holds for this platform, except that a configuration whose history does not list one entry
// per layer (images put together by hand often have none) gets such a history, and the manifest
// names that configuration: buildah refuses to build on top of the image otherwise.
struct BaseDocuments {
  std::string manifest;
  std::string manifest_media_type;
  std::string config;
};
common::Result<BaseDocuments> base_documents(const containerd::Client& client,
                                             const images::StoredImage& image);

// Writes the image (those documents and the layers containerd holds) as an OCI image layout in
// the new directory `directory`.
common::Result<void> export_layout(const containerd::Client& client,
                                   const images::StoredImage& image, const BaseDocuments& documents,
                                   const std::filesystem::path& directory);

// Gives buildah each of the named images from the agent's own store, under its full name, so
// that no build ever goes to a registry for one. An image is copied over once, and again only
// when its name has come to stand for another image. Blocking; for a worker thread. `scratch`
// is the build's own directory, for the copies on their way.
common::Result<void> provide_bases(const containerd::Client& client, const BuildahStore& store,
                                   const std::vector<std::string>& names,
                                   const std::filesystem::path& scratch);

}  // namespace tarnel::agent::builds
