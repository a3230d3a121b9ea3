#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "guest-agent/builds/buildah.hpp"
#include "guest-agent/containerd/client.hpp"
#include "guest-agent/images/stored_image.hpp"

namespace tarnel::agent::builds {

// Writes the image, as containerd holds it for this platform (manifest, configuration, layers),
// as an OCI image layout in the new directory `directory`.
common::Result<void> export_layout(const containerd::Client& client,
                                   const images::StoredImage& image,
                                   const std::filesystem::path& directory);

// Gives buildah each of the named images from the agent's own store, under its full name, so
// that no build ever goes to a registry for one. An image is copied over once, and again only
// when its name has come to stand for another image. Blocking; for a worker thread. `scratch`
// is the build's own directory, for the copies on their way.
common::Result<void> provide_bases(const containerd::Client& client, const BuildahStore& store,
                                   const std::vector<std::string>& names,
                                   const std::filesystem::path& scratch);

}  // namespace tarnel::agent::builds
